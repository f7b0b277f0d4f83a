"""Bilinear resizing of channel planes on the device, sampled as OpenCV's INTER_LINEAR samples."""

import cupy as cp


def resize_bilinear(planes: cp.ndarray, height: int, width: int) -> cp.ndarray:
    """Float channel planes (C, H, W) resized to (C, height, width).

    Pixel centres are at half-integer coordinates and samples beyond the border take the edge
    pixel; there is no antialiasing, so a large reduction skips pixels rather than averaging them.
    """
    source_height, source_width = planes.shape[1:]
    if (source_height, source_width) == (height, width):
        return planes
    top, bottom, down = _taps(source_height, height)
    left, right, across = _taps(source_width, width)
    rows = planes[:, top, :] * (1 - down)[:, None] + planes[:, bottom, :] * down[:, None]
    return rows[:, :, left] * (1 - across) + rows[:, :, right] * across


def _taps(source_length: int, target_length: int) -> tuple[cp.ndarray, cp.ndarray, cp.ndarray]:
    """For each target sample: the two source pixels it lies between, and the weight of the second."""
    # Positions in float64 so that the weights do not depend on rounding in the position arithmetic.
    scale = source_length / target_length
    positions = (cp.arange(target_length, dtype=cp.float64) + 0.5) * scale - 0.5
    positions = cp.clip(positions, 0, source_length - 1)
    first = cp.floor(positions)
    weights = (positions - first).astype(cp.float32)
    first = first.astype(cp.int64)
    second = cp.clip(first + 1, 0, source_length - 1)
    return first, second, weights
