"""An image scaled into the corner of a black canvas: warp_affine's reading of a pure scaling, one axis at a time.

A scaling reads each output row from the same two image rows and each output column from the same two
columns, so the bilinear read splits into gathers of whole rows, then of columns, and one blend: a fixed
handful of passes over the scaled pixels alone, where a general warp finds and reads four neighbours for
every pixel of the canvas. The pyramid level and the arithmetic are warp_affine's, so the values are too.
"""

from __future__ import annotations

import functools

import cupy as cp
import numpy as np

from ._sizes import pixel_size
from ._warp import blend_pass, check_image, halve_into, warps_of


def scaled_canvas(image, scale: float, size, *, dtype=None) -> cp.ndarray:
    """``image`` (H, W, C) scaled by ``scale`` into the top-left corner of a canvas ``size`` = (width, height)
    that is 0 beyond it, as ``warp_affine`` with a "zero" border reads it through the matrix taking canvas
    pixel (x, y) to image pixel ((x + 0.5) / scale - 0.5, (y + 0.5) / scale - 0.5).

    The canvas is float32, or of ``dtype`` when given (uint8 rounded and limited to 0 to 255).
    """
    check_image(image, "image", 3)
    width, height = pixel_size(size)
    if not scale > 0 or not np.isfinite(scale):
        raise ValueError(f"scale must be a positive number, not {scale!r}")
    dtype = np.dtype(dtype or cp.float32)
    level = _level_image(image, _geometry(image.shape[:2], float(scale))[0])
    rows, columns = _taps(cp.cuda.runtime.getDevice(), image.shape[:2], float(scale), (width, height))
    canvas = cp.zeros((height, width, image.shape[2]), dtype=dtype)
    if rows is None or columns is None:
        return canvas
    first_rows, second_rows, down = rows
    first_columns, second_columns, across = columns
    upper, lower = level[first_rows], level[second_rows]
    scaled = blend_pass(False, dtype.char)(
        upper[:, first_columns],
        upper[:, second_columns],
        lower[:, first_columns],
        lower[:, second_columns],
        across,
        down,
    )
    canvas[: scaled.shape[0], : scaled.shape[1]] = scaled
    return canvas


def _geometry(image_shape: tuple[int, int], scale: float) -> tuple[int, np.ndarray]:
    """The pyramid level the scaling reads, and its warp parameters (as warp_affine lists them)."""
    matrix = np.array([[[1 / scale, 0.0, 0.5 / scale - 0.5], [0.0, 1 / scale, 0.5 / scale - 0.5]]])
    warps = warps_of(matrix, (1, *image_shape), shared=True)
    return warps.top_level, warps.parameters[0]


def _level_image(image: cp.ndarray, top_level: int) -> cp.ndarray:
    """Level ``top_level`` of the image's pyramid: the image itself at level 0, else float32 halvings."""
    level = image[None]
    for _ in range(top_level):
        coarser = cp.empty((1, level.shape[1] // 2, level.shape[2] // 2, level.shape[3]), dtype=cp.float32)
        halve_into(coarser, level)
        level = coarser
    return level[0]


@functools.lru_cache(maxsize=64)
def _taps(device_id: int, image_shape: tuple[int, int], scale: float, size: tuple[int, int]):
    """For the rows and the columns of the canvas that the scaled image covers, on the device given: the two
    level pixels each reads and its weight between them; None for an axis it covers nowhere."""
    parameters = _geometry(image_shape, scale)[1]
    xx, _, x1, _, yy, y1, last_column, last_row, right, bottom = parameters[:10].astype(np.float32)
    columns = _axis_taps(xx, x1, last_column, right, size[0])
    rows = _axis_taps(yy, y1, last_row, bottom, size[1])
    if columns is None or rows is None:
        return None, None
    first_rows, second_rows, down = rows
    first_columns, second_columns, across = columns
    return (
        (cp.asarray(first_rows), cp.asarray(second_rows), cp.asarray(down[:, None, None])),
        (cp.asarray(first_columns), cp.asarray(second_columns), cp.asarray(across[None, :, None])),
    )


def _axis_taps(step, offset, last, edge, length: int):
    """Along one axis, float32 as the warp computes it: the pixels (a prefix of the canvas) whose position
    lies on the image, the two level pixels each reads, and its weight between them."""
    positions = step * np.arange(length, dtype=np.float32) + offset
    covered = int(np.count_nonzero((positions >= -0.5) & (positions <= edge)))
    if covered == 0:
        return None
    positions = np.clip(positions[:covered], 0, last)
    first = np.floor(positions)
    second = first + (first < last)
    return first.astype(np.intp), second.astype(np.intp), (positions - first).astype(np.float32)
