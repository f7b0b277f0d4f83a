"""Swapped crops put back where their faces were cut out: all faces in one batched pass on the device.

Each crop is read back through the inverse of its alignment at every image pixel its square covers, and
shows through a feathered mask, so that it blends into the image instead of ending at a visible edge.
Where the squares of neighbouring faces overlap, a pixel takes mostly the crop whose face centre is
nearest (in that crop's pixels), so that a neighbour's crop never covers a face: each crop's share falls
off with the distance from its face centre.
"""

from __future__ import annotations

import functools

import cupy as cp
import numpy as np

import lumigrid as px

from ._alignment import AlignedFaces
from ._images import CHANNELS, check_image, levels
from ._template import FACE_TEMPLATE, TEMPLATE_SIZE, invert_transform

# In template crop pixels (scaled with the crop): the mask is 0 within MASK_MARGIN of the square's edge and
# rises smoothly to 1 over the next MASK_FEATHER.
MASK_MARGIN = 2.0
MASK_FEATHER = 16.0
# In template crop pixels: at this distance from a face's centre its crop's share of an overlap is a
# quarter of its share at the centre.
SHARE_RADIUS = 16.0
FACE_CENTRE = FACE_TEMPLATE.mean(axis=0)
# The most points one pass pastes (the faces' region rows, each as wide as the widest region): some tens of bytes
# of device memory each.
PASTE_POINTS = 1 << 24


def paste_faces(image: cp.ndarray, aligned: AlignedFaces, swapped) -> cp.ndarray:
    """A new image: ``image`` with ``swapped[i]`` put back where face i of ``aligned`` was cut out.

    ``aligned`` holds the faces as ``align_faces`` cut them from ``image`` (or from an image of its
    size); ``swapped`` is one crop per face, a list of device images of one shape or a device array
    (faces, height, width, 3). A crop may have a size of its own (a swap network's): it is stretched over
    its face's square. Pixels that no crop covers keep their values exactly.

    The work is done over the faces' regions alone, every face at once, in a fixed number of passes that
    does not grow with the faces; nothing is read back to the host.
    """
    check_image(image)
    if not isinstance(aligned, AlignedFaces):
        raise TypeError(f"aligned must be the AlignedFaces that align_faces gives, not {type(aligned).__name__}")
    crops = _crop_stack(swapped, len(aligned))
    regions = _regions(aligned.matrices, aligned.size, image.shape[:2])
    pasted = image.copy()
    if crops is None or not _heights(regions).any():
        return pasted
    # Faces whose regions cover more pixels together than one pass may hold (thousands of candidates at a low
    # threshold) are pasted a group at a time, each group blended as one.
    for group in _point_groups(regions):
        _paste_into(pasted, regions[group], aligned.matrices[group], aligned.size, crops[group])
    return pasted


def _paste_into(pasted: cp.ndarray, regions: np.ndarray, to_crop: np.ndarray, size: int, crops: cp.ndarray) -> None:
    """The crops blended into ``pasted`` in place, over the rows of the faces' regions.

    Every region row is a row of points as wide as the widest region (a narrower region's points beyond its
    own width take no part). Each point's crop colour, share and mask are summed per pixel on the device,
    and each covered pixel is blended from those sums.
    """
    width = pasted.shape[1]
    rows = _region_rows(regions, to_crop, size)
    if rows is None:
        return
    first, last = _span(regions[_heights(regions) > 0], width)
    index_char = "i" if max(pasted.size, (last - first + 1) * PLANES) < 2**31 else "q"
    device = cp.cuda.runtime.getDevice()
    table = cp.asarray(rows.table)
    face, y = table[:, 0:1].astype(cp.int32), table[:, 1:2]
    column = _columns(device, rows.width)
    x, share, mask, pixel, share_slot, mask_slot = _points_pass(index_char)(
        column, *(table[:, k : k + 1] for k in range(1, ROW_COLUMNS)), width, first
    )
    to_crops = _to_crop_pixels(to_crop, size, crops.shape[1:3])
    colours = px.warp_points(crops, to_crops, face, x, y)
    channel = _channel_offsets(device, index_char)
    weighted, colour_slot, value = _weighted_pass(levels(pasted.dtype) / levels(crops.dtype))(
        colours, share[..., None], pixel[..., None], share_slot[..., None], channel
    )
    sums = cp.zeros((last - first + 1) * PLANES, dtype=cp.float32)
    for slots, contributions in ((colour_slot, weighted), (share_slot, share), (mask_slot, mask)):
        cp.add.at(sums, slots.ravel(), contributions.ravel())
    flat = pasted.reshape(-1)
    flat[value] = _blend_pass(pasted.dtype.char)(
        flat[value], sums[colour_slot], sums[share_slot][..., None], sums[mask_slot][..., None]
    )


# The sums kept per pixel: the crops' colour times their share (three), the shares, the masks.
PLANES = CHANNELS + 2


class _RegionRows:
    """The rows of the faces' regions on the host: ``table`` (rows, ROW_COLUMNS) float32, and ``width``, the
    widest region's."""

    def __init__(self, table: np.ndarray, width: int) -> None:
        self.table = table
        self.width = width


# A region row's columns: its face, its image row, its first and last image column, then the transform taking
# an image pixel to the template crop pixel it lands on in its face's crop (six values).
ROW_COLUMNS = 10


def _region_rows(regions: np.ndarray, to_crop: np.ndarray, size: int) -> _RegionRows | None:
    heights = _heights(regions)
    faces = np.flatnonzero(heights)
    if not len(faces):
        return None
    # Where each point lands in its face's aligned crop, in template crop pixels.
    to_template = to_crop * (TEMPLATE_SIZE / size)
    to_template[:, :, 2] += 0.5 * TEMPLATE_SIZE / size - 0.5
    face_of_row = np.repeat(faces, heights[faces])
    first_row = np.repeat(regions[faces, 1] - (np.cumsum(heights[faces]) - heights[faces]), heights[faces])
    table = np.column_stack(
        [
            face_of_row,
            first_row + np.arange(len(face_of_row)),
            regions[face_of_row, 0],
            regions[face_of_row, 2] - 1,
            to_template.reshape(-1, 6)[face_of_row],
        ]
    ).astype(np.float32)
    return _RegionRows(table, int((regions[:, 2] - regions[:, 0]).max()))


def _heights(regions: np.ndarray) -> np.ndarray:
    return regions[:, 3] - regions[:, 1]


def _columns(device_id: int, width: int) -> cp.ndarray:
    """0 to ``width`` - 1 as a float32 row (1, width) on the device given: a view of a power-of-two row made
    once, so that regions of a new width make no new one."""
    return _column_row(device_id, 1 << max(width - 1, 1).bit_length())[:, :width]


@functools.lru_cache(maxsize=16)
def _column_row(device_id: int, width: int) -> cp.ndarray:
    return cp.asarray(np.arange(width, dtype=np.float32)[None])


@functools.lru_cache(maxsize=4)
def _channel_offsets(device_id: int, index_char: str) -> cp.ndarray:
    return cp.arange(CHANNELS, dtype=np.dtype(index_char))


@functools.cache
def _points_pass(index_char: str):
    """The fused pass over the region rows' points: each point's image column (the row's last for a point beyond
    its region), its crop's share and mask there (0 beyond the region), its pixel in the flat image and where its
    share and its mask are summed."""
    index_type = np.dtype(index_char).type
    centre_x, centre_y = (float(value) for value in FACE_CENTRE)

    def points(column, y, left, last, xx, xy, x1, yx, yy, y1, image_width, first):
        x = left + column
        inside = x <= last
        x = cp.where(inside, x, last)
        crop_x = xx * x + xy * y + x1
        crop_y = yx * x + yy * y + y1
        mask = _mask(crop_x, crop_y) * inside.astype(cp.float32)
        distance = ((crop_x - centre_x) ** 2 + (crop_y - centre_y) ** 2) / SHARE_RADIUS**2
        share = mask / (1 + distance) ** 2
        pixel = y.astype(index_type) * image_width + x.astype(index_type)
        slot = (pixel - first) * PLANES
        return x, share, mask, pixel, slot + CHANNELS, slot + (CHANNELS + 1)

    return cp.fuse(kernel_name=f"tessaro_paste_points_{index_char}")(points)


@functools.cache
def _weighted_pass(level_ratio: float):
    """The fused pass over the points' channels: each crop colour (in the image's levels) times its share, where
    it is summed, and the channel of the image it blends into."""

    def weighted(colours, share, pixel, share_slot, channel):
        colour_slot = share_slot - CHANNELS + channel
        return colours * level_ratio * share, colour_slot, pixel * CHANNELS + channel

    return cp.fuse(kernel_name="tessaro_paste_weighted")(weighted)


@functools.cache
def _blend_pass(dtype_char: str):
    """The fused pass that blends each covered pixel: the crops' shared colour shown as far as their masks reach
    (all the way where they add up to one or more), written in the image's dtype; a pixel no mask reaches keeps
    its value exactly."""
    dtype = np.dtype(dtype_char)
    working = cp.float64 if dtype == np.float64 else cp.float32

    def blend(original, colour_sums, share_sums, mask_sums):
        original = original.astype(working)
        colour = cp.where(share_sums > 0, colour_sums / share_sums, original)
        coverage = cp.clip(mask_sums, 0.0, 1.0)
        colour = (colour - original) * coverage + original
        if dtype == np.uint8:
            return cp.clip(cp.rint(colour), 0, 255).astype(cp.uint8)
        return colour.astype(dtype)

    return cp.fuse(kernel_name=f"tessaro_paste_blend_{dtype_char}")(blend)


def _point_groups(regions: np.ndarray) -> list[slice]:
    """The faces in runs whose region rows, each as wide as the run's widest region, hold at most PASTE_POINTS
    points together (one face alone where its own region holds more)."""
    heights, widths = _heights(regions), regions[:, 2] - regions[:, 0]
    groups, start, rows, widest = [], 0, 0, 0
    for index, (height, width) in enumerate(zip(heights.tolist(), widths.tolist())):
        if index > start and (rows + height) * max(widest, width) > PASTE_POINTS:
            groups.append(slice(start, index))
            start, rows, widest = index, 0, 0
        rows += height
        widest = max(widest, width)
    groups.append(slice(start, len(regions)))
    return groups


def _crop_stack(swapped, faces: int) -> cp.ndarray | None:
    """The swapped crops as one device array (faces, height, width, 3); None for no faces."""
    if isinstance(swapped, cp.ndarray) and swapped.ndim == 4:
        crops = list(swapped)
    elif isinstance(swapped, (list, tuple)):
        crops = list(swapped)
    else:
        given = f"an array of shape {swapped.shape}" if isinstance(swapped, cp.ndarray) else type(swapped).__name__
        raise TypeError(
            f"swapped must be a list of device images or a (faces, height, width, 3) device array, not {given}"
        )
    if len(crops) != faces:
        raise ValueError(f"paste_faces needs one swapped crop per face, got {faces} faces and {len(crops)} crops")
    for index, crop in enumerate(crops):
        check_image(crop, f"swapped[{index}]")
    if len({(crop.shape, crop.dtype) for crop in crops}) > 1:
        raise ValueError("the swapped crops must all have one shape and dtype")
    if isinstance(swapped, cp.ndarray):
        return swapped
    if len(crops) == 1:
        return crops[0][None]
    return cp.stack(crops) if crops else None


def _regions(to_crop: np.ndarray, size: int, image_shape: tuple[int, int]) -> np.ndarray:
    """Per face, the image pixels whose centres its crop square covers: left, top, right, bottom (ends
    excluded), within the image; an empty box for a square that lies beyond it."""
    height, width = image_shape
    regions = np.zeros((len(to_crop), 4), dtype=np.int64)
    edges = np.array([-0.5, size - 0.5])
    corners = np.stack(np.meshgrid(edges, edges), axis=-1).reshape(-1, 2)
    for index, matrix in enumerate(to_crop):
        to_image = invert_transform(matrix)
        points = corners @ to_image[:, :2].T + to_image[:, 2]
        left, top = np.maximum(np.ceil(points.min(axis=0)), 0)
        right, bottom = np.minimum(np.floor(points.max(axis=0)) + 1, (width, height))
        if left < right and top < bottom:
            regions[index] = left, top, right, bottom
    return regions


def _span(regions: np.ndarray, width: int) -> tuple[int, int]:
    """The first and the last pixel, counted row by row in an image ``width`` wide, of any of the regions."""
    first = int(regions[:, 1].min()) * width + int(regions[:, 0].min())
    last = (int(regions[:, 3].max()) - 1) * width + int(regions[:, 2].max()) - 1
    return first, last


def _to_crop_pixels(to_crop: np.ndarray, aligned_size: int, crop_shape: tuple[int, int]) -> np.ndarray:
    """The transforms from image pixels to the pixels of crops of ``crop_shape`` (height, width)."""
    height, width = crop_shape
    stretch = np.array([width / aligned_size, height / aligned_size])
    matrices = to_crop * stretch[None, :, None]
    matrices[:, :, 2] += 0.5 * stretch - 0.5
    return matrices


def _mask(crop_x: cp.ndarray, crop_y: cp.ndarray) -> cp.ndarray:
    """How much of the crop shows at each point: 0 near and beyond its edge, rising smoothly to 1 inside."""
    half = TEMPLATE_SIZE / 2
    across = _magnitude(crop_x - (half - 0.5))
    down = _magnitude(crop_y - (half - 0.5))
    to_edge = half - cp.where(across > down, across, down)
    ramp = cp.clip((to_edge - MASK_MARGIN) / MASK_FEATHER, 0.0, 1.0)
    return ramp * ramp * (3.0 - 2.0 * ramp)


def _magnitude(values: cp.ndarray) -> cp.ndarray:
    # abs() is no operation of a fused pass's arrays.
    return cp.where(values < 0, -values, values)
