"""Bilinear resizing of a batch of channel planes on the device, sampled as OpenCV's INTER_LINEAR samples."""

import functools

import cupy as cp
import numpy as np


def resize_bilinear(
    planes: cp.ndarray, height: int, width: int, offset: float = 0.0, factor: float = 1.0
) -> cp.ndarray:
    """Channel planes (N, C, H, W) resized to a new float32 array (N, C, height, width), and normalised:
    every sample ``(sample - offset) * factor``.

    ``planes`` are uint8 or float32; uint8 levels are taken as they are (the first weighting makes them
    float32 exactly as a cast would). Pixel centres are at half-integer coordinates and samples beyond
    the border take the edge pixel; there is no antialiasing, so a large reduction skips pixels rather
    than averaging them. An axis whose length stays is not resampled; at least one must change.
    """
    source_height, source_width = planes.shape[2:]
    device_id = cp.cuda.runtime.getDevice()
    if source_height != height:
        # The last pass normalises; one before it leaves the samples as they are.
        normalisation = (offset, factor) if source_width == width else (0.0, 1.0)
        planes = _interpolated(planes, _taps(device_id, source_height, height), 2, *normalisation)
    if source_width != width:
        planes = _interpolated(planes, _taps(device_id, source_width, width), 3, offset, factor)
    return planes


def _interpolated(planes: cp.ndarray, taps: tuple, axis: int, offset: float, factor: float) -> cp.ndarray:
    """Samples along ``axis``, normalised: each the first tap times its weight plus the second tap times
    its weight, less ``offset``, times ``factor``."""
    first, second, first_weights, second_weights = taps
    if axis == 2:
        gathered = planes[:, :, first, :], planes[:, :, second, :]
        weights = first_weights[:, None], second_weights[:, None]
    else:
        gathered = planes[:, :, :, first], planes[:, :, :, second]
        weights = first_weights, second_weights
    # The gathers are no element-wise operations, so they stay passes of their own.
    return _summed(*_weighted(gathered[0], weights[0], gathered[1], weights[1]), offset, factor)


# One kernel each. The products are summed in a kernel of their own: in one kernel a multiplication
# and the addition it feeds may be contracted into a fused multiply-add, which rounds once, not twice.


@cp.fuse(kernel_name="lumigrid_weighted_taps")
def _weighted(first, first_weights, second, second_weights):
    return first * first_weights, second * second_weights


@cp.fuse(kernel_name="lumigrid_summed_taps")
def _summed(first, second, offset, factor):
    return (first + second - offset) * factor


# A caller resizes to a few sizes from a few sizes; each pair's taps are made once per device.
@functools.lru_cache(maxsize=64)
def _taps(device_id: int, source_length: int, target_length: int) -> tuple[cp.ndarray, ...]:
    """For each target sample, on the device given: the two source pixels it lies between, and their weights."""
    # Positions in float64 so that the weights do not depend on rounding in the position arithmetic.
    scale = source_length / target_length
    positions = (np.arange(target_length, dtype=np.float64) + 0.5) * scale - 0.5
    positions = np.clip(positions, 0, source_length - 1)
    first = np.floor(positions)
    second_weights = (positions - first).astype(np.float32)
    first_weights = 1 - second_weights
    first = first.astype(np.int64)
    second = np.clip(first + 1, 0, source_length - 1)
    return tuple(cp.asarray(values) for values in (first, second, first_weights, second_weights))
