"""Affine warps of device images, many at once: bilinear reads from the level of detail each warp needs.

Coordinates are pixel coordinates with pixel centres at integers: pixel (column i, row j) is centred at
(i, j), and an image of width W spans -0.5 to W - 0.5. A warp's matrix takes a point of the output (or a
point given) to the point of its image that it reads.

A warp that shrinks its image reads a coarser level of the image's pyramid (each level averages 2x2
pixels of the one before), the level at which it shrinks by less than two, so that a face or a photo
made smaller keeps its detail without aliasing. All warps of a call read from one table of every level
of every image, so the device work of a call does not grow with the number of warps.
"""

from __future__ import annotations

import math

import cupy as cp
import numpy as np

from ._sizes import pixel_size

BORDERS = ("edge", "zero")


def warp_affine(images, matrices, size, border="edge") -> cp.ndarray:
    """One output image per matrix, each ``size`` = (width, height), as a float32 (N, height, width, C) array.

    ``images`` is one device image (H, W, C), read by every warp, or a stack (N, H, W, C) (a device array
    or a list of images of one shape), image i read by warp i. ``matrices`` is (N, 2, 3) host numbers:
    output pixel (x, y, 1) to image pixel. Values stay in the image's levels (0 to 255 for uint8).
    ``border`` "edge" reads the nearest edge pixel for points beyond the image, "zero" reads 0 there.
    """
    stack, shared = _image_stack(images)
    warps = _warps(matrices, stack, shared)
    width, height = pixel_size(size)
    _check_border(border)
    rows, columns = cp.mgrid[0:height, 0:width].astype(cp.float32)
    # Each warp's parameters as (N, 1, 1) columns, broadcast over the output grid.
    floats = cp.asarray(warps.floats.T[:, :, None, None])
    integers = cp.asarray(warps.integers.T[:, :, None, None])
    planes = _read(_level_table(stack, warps.top_level), stack.shape[3], floats, integers, columns, rows, border)
    return planes.transpose(1, 2, 3, 0)


def warp_points(images, matrices, warp_index, x, y, border="edge") -> cp.ndarray:
    """The points (x[k], y[k]), each read through the warp ``warp_index[k]``, as a float32 (P, C) array.

    ``images`` and ``matrices`` are as for ``warp_affine``; ``warp_index``, ``x`` and ``y`` are device
    arrays of one shape (P,): the warp of each point (an integer) and the point itself.
    """
    stack, shared = _image_stack(images)
    warps = _warps(matrices, stack, shared)
    _check_border(border)
    for name, points in (("warp_index", warp_index), ("x", x), ("y", y)):
        if not isinstance(points, cp.ndarray) or points.ndim != 1 or points.shape != warp_index.shape:
            raise ValueError(f"{name} must be a one-dimensional device array of the shape of warp_index")
    if warp_index.dtype.kind not in "iu":
        raise TypeError(f"warp_index must hold integers, not {warp_index.dtype}")
    floats = _per_point(warps.floats, warp_index)
    integers = _per_point(warps.integers, warp_index)
    planes = _read(
        _level_table(stack, warps.top_level),
        stack.shape[3],
        floats,
        integers,
        x.astype(cp.float32, copy=False),
        y.astype(cp.float32, copy=False),
        border,
    )
    return planes.T


def _per_point(values: np.ndarray, index: cp.ndarray) -> cp.ndarray:
    """Host ``values`` (N, K), row ``index[p]`` of them for each point p, as a device array (K, P).

    Gathered column by column, so that each column comes out as one dense row.
    """
    count, columns = values.shape
    table = cp.asarray(np.ascontiguousarray(values.T).reshape(-1))
    return table[index + (cp.arange(columns) * count)[:, None]]


class _Warps:
    """Each warp's parameters on the host: where and how it reads in the level table.

    ``floats`` rows: the matrix taking a point to its level's pixels (six values), the largest column and
    row of that level (reads are clamped to them), and the image's right and bottom edges in the level's
    pixels (beyond them a "zero" border reads 0). ``integers`` rows: where the warp's image starts in the
    table at that level, and the level's width.
    """

    def __init__(self, floats: np.ndarray, integers: np.ndarray, top_level: int) -> None:
        self.floats = floats.astype(np.float32)
        self.integers = integers
        self.top_level = top_level


def _warps(matrices, stack: cp.ndarray, shared: bool) -> _Warps:
    matrices = np.asarray(matrices, dtype=np.float64)
    if matrices.ndim != 3 or matrices.shape[1:] != (2, 3):
        raise ValueError(f"matrices must be (N, 2, 3), got shape {matrices.shape}")
    if not np.all(np.isfinite(matrices)):
        raise ValueError("matrices hold a value that is not finite")
    count, height, width = stack.shape[0], stack.shape[1], stack.shape[2]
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
    floats = (
        np.column_stack(
            [
                to_level.reshape(-1, 6),
                level_widths - 1,
                level_heights - 1,
                width / shrink - 0.5,
                height / shrink - 0.5,
            ]
        )
        if len(matrices)
        else np.zeros((0, 10))
    )
    integers = np.column_stack([offsets[levels] + images * level_heights * level_widths, level_widths])
    return _Warps(floats, integers.astype(np.int64).reshape(-1, 2), int(np.max(levels, initial=0)))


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
        level[...] = stack if previous is None else _halved(previous, h, w)
        previous = level
        start += count * h * w
    return pixels.reshape(-1)


def _halved(level: cp.ndarray, height: int, width: int) -> cp.ndarray:
    """Each 2x2 block of pixels of ``level`` (images, rows, columns, channels) averaged into one."""
    rows, columns = 2 * height, 2 * width
    total = level[:, 0:rows:2, 0:columns:2] + level[:, 1:rows:2, 0:columns:2]
    total += level[:, 0:rows:2, 1:columns:2]
    total += level[:, 1:rows:2, 1:columns:2]
    total *= 0.25
    return total


def _read(table: cp.ndarray, channels: int, floats, integers, x, y, border: str) -> cp.ndarray:
    """The bilinear read of every point through its warp, as float32 channel planes (C, *points' shape).

    ``table`` holds the pixels of C ``channels`` one after another; ``floats`` and ``integers`` are the
    warps' parameter columns (as ``_Warps`` lists them), broadcast against the points.
    """
    xx, xy, x1, yx, yy, y1, last_column, last_row, right, bottom = floats
    start, level_width = integers
    level_x = xx * x + xy * y + x1
    level_y = yx * x + yy * y + y1
    inside = None
    if border == "zero":
        inside = (level_x >= -0.5) & (level_x <= right) & (level_y >= -0.5) & (level_y <= bottom)
    level_x = cp.clip(level_x, 0, last_column)
    level_y = cp.clip(level_y, 0, last_row)
    left, top = cp.floor(level_x), cp.floor(level_y)
    across = level_x - left
    down = level_y - top
    # The neighbour to the right or below is the pixel itself on the last column or row (its weight is 0).
    step_right = (left < last_column).astype(cp.int64) * channels
    step_down = (top < last_row).astype(cp.int64) * (level_width * channels)
    top_left = (start + top.astype(cp.int64) * level_width + left.astype(cp.int64)) * channels
    # One value per channel and point: the channels come out as planes.
    top_left = top_left + cp.arange(channels).reshape((channels,) + (1,) * top_left.ndim)
    upper = table[top_left].astype(cp.float32, copy=False)
    upper += across * (table[top_left + step_right] - upper)
    top_left += step_down
    lower = table[top_left].astype(cp.float32, copy=False)
    lower += across * (table[top_left + step_right] - lower)
    lower -= upper
    lower *= down
    upper += lower
    if inside is not None:
        upper *= inside
    return upper


def _image_stack(images) -> tuple[cp.ndarray, bool]:
    """The images as one (N, H, W, C) device array, and whether it is a single image that all warps share."""
    if isinstance(images, (list, tuple)):
        for index, image in enumerate(images):
            _check_image(image, f"images[{index}]", 3)
        if not images:
            raise ValueError("images is an empty list: give one image, or one per matrix")
        if len({(image.shape, image.dtype) for image in images}) > 1:
            raise ValueError("the images of a stack must all have one shape and dtype")
        return cp.stack(images), False
    _check_image(images, "images", None)
    if images.ndim == 3:
        return images[None], True
    return images, False


def _check_image(image, name: str, ndim: int | None) -> None:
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
