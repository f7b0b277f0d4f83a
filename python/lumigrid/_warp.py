"""Affine warps of device images, many at once: bilinear reads from the level of detail each warp needs.

Coordinates are pixel coordinates with pixel centres at integers: pixel (column i, row j) is centred at
(i, j), and an image of width W spans -0.5 to W - 0.5. A warp's matrix takes a point of the output (or a
point given) to the point of its image that it reads.

A warp that shrinks its image reads a coarser level of the image's pyramid (each level averages 2x2
pixels of the one before), the level at which it shrinks by less than two, so that a face or a photo
made smaller keeps its detail without aliasing. All warps of a call read from one table of every level
of every image, so the device work of a call does not grow with the number of warps: the warps'
parameters go to the device in one copy, a fused pass finds where every point reads, four gathers read
its neighbours and a second fused pass blends them (into the output's dtype when asked).
"""

from __future__ import annotations

import functools
import math

import cupy as cp
import numpy as np

from ._sizes import pixel_size

BORDERS = ("edge", "zero")
# Gathers index the level table's pixels with int32 where there are few enough, which halves their index traffic.
_INT32_TABLE = 2**31 - 1


def warp_affine(images, matrices, size, border="edge", *, dtype=None) -> cp.ndarray:
    """One output image per matrix, each ``size`` = (width, height), as an (N, height, width, C) array.

    ``images`` is one device image (H, W, C), read by every warp, or a stack (N, H, W, C) (a device array
    or a list of images of one shape), image i read by warp i. ``matrices`` is (N, 2, 3) host numbers:
    output pixel (x, y, 1) to image pixel. Values stay in the image's levels (0 to 255 for uint8).
    ``border`` "edge" reads the nearest edge pixel for points beyond the image, "zero" reads 0 there.
    The result is float32, or of ``dtype`` when given (uint8 rounded to the nearest level and limited to
    0 to 255), written by the same pass.
    """
    stack, shared = _image_stack(images)
    warps = warps_of(matrices, stack.shape, shared)
    width, height = pixel_size(size)
    _check_border(border)
    columns, rows = _grid(cp.cuda.runtime.getDevice(), height, width)
    # Each warp's parameters as (N, 1, 1) columns, broadcast over the output grid.
    parameters = [column.reshape(-1, 1, 1) for column in warps.on_device().T]
    return _read(_level_table(stack, warps.top_level), stack.shape[3], parameters, columns, rows, border, dtype)


def warp_points(images, matrices, warp_index, x, y, border="edge") -> cp.ndarray:
    """The points (x, y), each read through the warp ``warp_index`` gives it, as a float32 (*shape, C) array.

    ``images`` and ``matrices`` are as for ``warp_affine``; ``warp_index``, ``x`` and ``y`` are device
    arrays that broadcast together to the points' ``shape``: the warp of each point (an integer) and the
    point itself (a row of points of one warp may share one ``warp_index`` and one ``y``).
    """
    stack, shared = _image_stack(images)
    warps = warps_of(matrices, stack.shape, shared)
    _check_border(border)
    for name, points in (("warp_index", warp_index), ("x", x), ("y", y)):
        if not isinstance(points, cp.ndarray) or points.ndim < 1:
            raise ValueError(f"{name} must be a device array of at least one dimension")
    try:
        np.broadcast_shapes(warp_index.shape, x.shape, y.shape)
    except ValueError:
        raise ValueError(
            f"warp_index, x and y must broadcast to one shape, not {warp_index.shape}, {x.shape} and {y.shape}"
        ) from None
    if warp_index.dtype.kind not in "iu":
        raise TypeError(f"warp_index must hold integers, not {warp_index.dtype}")
    # One gather gives every point its warp's parameters, as a last axis that they are views along.
    rows = warps.on_device()[warp_index]
    parameters = [rows[..., k] for k in range(_PARAMETERS)]
    return _read(
        _level_table(stack, warps.top_level),
        stack.shape[3],
        parameters,
        x.astype(cp.float32, copy=False),
        y.astype(cp.float32, copy=False),
        border,
        None,
    )


# The parameters of a warp, in their order: the matrix taking a point to its level's pixels (six values),
# the largest column and row of that level (reads are clamped to them), the image's right and bottom edges in
# the level's pixels (beyond them a "zero" border reads 0), where the warp's image starts in the table at that
# level, and the level's width.
_PARAMETERS = 12


class _Warps:
    """Each warp's parameters on the host, one row of _PARAMETERS values per warp; float64, which holds the
    float32 values and the table offsets exactly, so that all go to the device in one copy."""

    def __init__(self, parameters: np.ndarray, top_level: int) -> None:
        self.parameters = parameters
        self.top_level = top_level

    def on_device(self) -> cp.ndarray:
        """The parameters as a device array (N, _PARAMETERS): one copy to the device."""
        return cp.asarray(self.parameters)


def warps_of(matrices, stack_shape: tuple, shared: bool) -> _Warps:
    """The parameters of warps by ``matrices`` of a stack of images of ``stack_shape`` (N, H, W, C), or of its one
    image that every warp reads (``shared``)."""
    matrices = np.asarray(matrices, dtype=np.float64)
    if matrices.ndim != 3 or matrices.shape[1:] != (2, 3):
        raise ValueError(f"matrices must be (N, 2, 3), got shape {matrices.shape}")
    if not np.all(np.isfinite(matrices)):
        raise ValueError("matrices hold a value that is not finite")
    count, height, width = stack_shape[0], stack_shape[1], stack_shape[2]
    if not shared and count != len(matrices):
        raise ValueError(f"{count} images for {len(matrices)} matrices: give one image, or one per matrix")
    shapes = _level_shapes(height, width)
    levels = np.array([_level(matrix, len(shapes) - 1) for matrix in matrices], dtype=np.int64)
    offsets = np.cumsum([0] + [count * h * w for h, w in shapes[:-1]])
    level_heights = np.array([h for h, _ in shapes], dtype=np.float64)[levels]
    level_widths = np.array([w for _, w in shapes], dtype=np.float64)[levels]
    shrink = 2.0**levels
    # Level k pixel = (pixel + 0.5) / 2**k - 0.5, folded into the matrix.
    to_level = matrices / shrink[:, None, None]
    to_level[:, :, 2] += (0.5 / shrink - 0.5)[:, None]
    images = np.zeros(len(matrices), dtype=np.int64) if shared else np.arange(len(matrices))
    floats = np.column_stack(
        [to_level.reshape(-1, 6), level_widths - 1, level_heights - 1, width / shrink - 0.5, height / shrink - 0.5]
    ).astype(np.float32)
    starts = offsets[levels] + images * level_heights * level_widths
    parameters = np.column_stack([floats.astype(np.float64), starts, level_widths]).reshape(-1, _PARAMETERS)
    return _Warps(parameters, int(np.max(levels, initial=0)))


def _level_shapes(height: int, width: int) -> list[tuple[int, int]]:
    """(height, width) of every level: each half the one before, an odd last row or column left out."""
    shapes = [(height, width)]
    while min(shapes[-1]) >= 2:
        h, w = shapes[-1]
        shapes.append((h // 2, w // 2))
    return shapes


def _level(matrix: np.ndarray, top_level: int) -> int:
    """The level a warp reads: the one at which it shrinks the image by at least one and less than two."""
    shrink = math.sqrt(abs(np.linalg.det(matrix[:, :2])))
    if shrink < 2.0:
        return 0
    return min(int(math.floor(math.log2(shrink))), top_level)


@functools.lru_cache(maxsize=64)
def _grid(device_id: int, height: int, width: int) -> tuple[cp.ndarray, cp.ndarray]:
    """The output pixels' columns and rows, float32 (height, width) each, made once per device and size."""
    rows, columns = np.mgrid[0:height, 0:width].astype(np.float32)
    return cp.asarray(columns), cp.asarray(rows)


def _level_table(stack: cp.ndarray, top_level: int) -> cp.ndarray:
    """Every pixel of levels 0 to ``top_level`` of every image, as one flat array of pixels of C channels.

    Level by level, within a level image by image, each image row by row. With level 0 alone it is the
    images' own data, of their own dtype, not copied; with further levels a float32 copy beside them.
    """
    count, height, width, channels = stack.shape
    if top_level == 0:
        return cp.ascontiguousarray(stack).reshape(-1)
    shapes = _level_shapes(height, width)[: top_level + 1]
    pixels = cp.empty((sum(count * h * w for h, w in shapes), channels), dtype=cp.float32)
    start = 0
    previous = None
    for h, w in shapes:
        level = pixels[start : start + count * h * w].reshape(count, h, w, channels)
        if previous is None:
            level[...] = stack
        else:
            halve_into(level, previous)
        previous = level
        start += count * h * w
    return pixels.reshape(-1)


def halve_into(level: cp.ndarray, finer: cp.ndarray) -> None:
    """Each 2x2 block of pixels of ``finer`` (images, rows, columns, channels) averaged into ``level``, the
    next coarser level (of half its rows and columns, an odd last one left out), in one pass."""
    rows, columns = 2 * level.shape[1], 2 * level.shape[2]
    _halved(
        level,
        finer[:, 0:rows:2, 0:columns:2],
        finer[:, 1:rows:2, 0:columns:2],
        finer[:, 0:rows:2, 1:columns:2],
        finer[:, 1:rows:2, 1:columns:2],
    )


@cp.fuse(kernel_name="lumigrid_halved")
def _halved(level, top_left, bottom_left, top_right, bottom_right):
    if top_left.dtype != cp.float32:
        top_left, bottom_left = top_left.astype(cp.float32), bottom_left.astype(cp.float32)
        top_right, bottom_right = top_right.astype(cp.float32), bottom_right.astype(cp.float32)
    level[...] = (top_left + bottom_left + top_right + bottom_right) * 0.25


def _read(table: cp.ndarray, channels: int, parameters: list, x, y, border: str, dtype) -> cp.ndarray:
    """The bilinear read of every point through its warp, as an array (*points' shape, C): float32, or of
    ``dtype``.

    ``table`` holds the pixels of C ``channels`` one after another; ``parameters`` are the warps' parameter
    columns (as _PARAMETERS lists them), and ``x`` and ``y`` the points, all broadcasting together.
    """
    pixels = table.reshape(-1, channels)
    zero_border = border == "zero"
    taps = _taps(zero_border, "i" if len(pixels) <= _INT32_TABLE else "q")(x, y, *parameters)
    # Whole pixels gathered: each point's four neighbours, all channels at once.
    neighbours = [pixels[index] for index in taps[:4]]
    weights = [weight[..., None] for weight in taps[4:]]
    return blend_pass(zero_border, np.dtype(dtype or cp.float32).char)(*neighbours, *weights)


@functools.cache
def _taps(zero_border: bool, index_char: str):
    """The fused pass that finds, for each point, the table's pixels on either side of it across and down and
    its weights between them (and, for a "zero" border, whether it lies on the image)."""
    index_type = np.dtype(index_char).type

    def taps(x, y, xx, xy, x1, yx, yy, y1, last_column, last_row, right, bottom, start, level_width):
        level_x = xx.astype(cp.float32) * x + xy.astype(cp.float32) * y + x1.astype(cp.float32)
        level_y = yx.astype(cp.float32) * x + yy.astype(cp.float32) * y + y1.astype(cp.float32)
        last_column = last_column.astype(cp.float32)
        last_row = last_row.astype(cp.float32)
        outputs = ()
        if zero_border:
            inside = (level_x >= -0.5) & (level_x <= right.astype(cp.float32))
            inside = inside & (level_y >= -0.5) & (level_y <= bottom.astype(cp.float32))
            outputs = (inside.astype(cp.float32),)
        level_x = cp.clip(level_x, 0, last_column)
        level_y = cp.clip(level_y, 0, last_row)
        left, top = cp.floor(level_x), cp.floor(level_y)
        width = level_width.astype(index_type)
        # The neighbour to the right or below is the pixel itself on the last column or row (its weight is 0).
        step_right = (left < last_column).astype(index_type)
        step_down = (top < last_row).astype(index_type) * width
        top_left = start.astype(index_type) + top.astype(index_type) * width + left.astype(index_type)
        bottom_left = top_left + step_down
        return (
            top_left,
            top_left + step_right,
            bottom_left,
            bottom_left + step_right,
            level_x - left,
            level_y - top,
        ) + outputs

    return cp.fuse(kernel_name=f"lumigrid_warp_taps_{'zero' if zero_border else 'edge'}_{index_char}")(taps)


@functools.cache
def blend_pass(zero_border: bool, dtype_char: str):
    """The fused pass that blends the four neighbours of each point by its weights, as the steps
    ``upper = top_left + across * (top_right - top_left)``, the same below, then ``upper + (lower - upper) * down``
    (zero off the image for a "zero" border), and writes it in the dtype named."""
    dtype = np.dtype(dtype_char)

    def blend(top_left, top_right, bottom_left, bottom_right, across, down, *inside):
        upper = top_left.astype(cp.float32)
        upper = upper + across * (top_right.astype(cp.float32) - upper)
        lower = bottom_left.astype(cp.float32)
        lower = lower + across * (bottom_right.astype(cp.float32) - lower)
        upper = upper + (lower - upper) * down
        if zero_border:
            upper = upper * inside[0]
        if dtype == np.uint8:
            return cp.clip(cp.rint(upper), 0, 255).astype(cp.uint8)
        return upper.astype(dtype)

    return cp.fuse(kernel_name=f"lumigrid_warp_blend_{'zero' if zero_border else 'edge'}_{dtype_char}")(blend)


def _image_stack(images) -> tuple[cp.ndarray, bool]:
    """The images as one (N, H, W, C) device array, and whether it is a single image that all warps share."""
    if isinstance(images, (list, tuple)):
        for index, image in enumerate(images):
            check_image(image, f"images[{index}]", 3)
        if not images:
            raise ValueError("images is an empty list: give one image, or one per matrix")
        if len({(image.shape, image.dtype) for image in images}) > 1:
            raise ValueError("the images of a stack must all have one shape and dtype")
        return cp.stack(images), False
    check_image(images, "images", None)
    if images.ndim == 3:
        return images[None], True
    return images, False


def check_image(image, name: str, ndim: int | None) -> None:
    """Refuses anything but a device image (``ndim`` 3), a stack (4) or either (None), uint8 or floating point."""
    if not isinstance(image, cp.ndarray):
        raise TypeError(f"{name} must be a device array (cupy.ndarray), not {type(image).__name__}")
    if ndim is not None and image.ndim != ndim or image.ndim not in (3, 4):
        raise ValueError(f"{name} has shape {image.shape}; give an HWC image or an NHWC stack")
    if image.dtype != cp.uint8 and image.dtype.kind != "f":
        raise TypeError(f"{name} has dtype {image.dtype}; images are uint8 or floating point")
    if 0 in image.shape[-3:-1]:
        raise ValueError(f"{name} has shape {image.shape}, which holds no pixels")


def _check_border(border) -> None:
    if border not in BORDERS:
        raise ValueError(f"unknown border {border!r}; expected one of {', '.join(map(repr, BORDERS))}")
