"""Swapped crops put back where their faces were cut out: all faces in one batched pass on the device.

Each crop is read back through the inverse of its alignment at every image pixel its square covers, and
shows through a feathered mask, so that it blends into the image instead of ending at a visible edge.
Where the squares of neighbouring faces overlap, a pixel takes mostly the crop whose face centre is
nearest (in that crop's pixels), so that a neighbour's crop never covers a face: each crop's share falls
off with the distance from its face centre.
"""

from __future__ import annotations

import cupy as cp
import numpy as np

import lumigrid as px

from ._alignment import AlignedFaces
from ._images import CHANNELS, as_dtype, check_image, levels
from ._template import FACE_TEMPLATE, TEMPLATE_SIZE, invert_transform

# In template crop pixels (scaled with the crop): the mask is 0 within MASK_MARGIN of the square's edge and
# rises smoothly to 1 over the next MASK_FEATHER.
MASK_MARGIN = 2.0
MASK_FEATHER = 16.0
# In template crop pixels: at this distance from a face's centre its crop's share of an overlap is a
# quarter of its share at the centre.
SHARE_RADIUS = 16.0
FACE_CENTRE = FACE_TEMPLATE.mean(axis=0)
# The most pixels of faces' squares (with their overlaps counted each time) one pass pastes: some tens of bytes of
# device memory each.
PASTE_POINTS = 1 << 24


def paste_faces(image: cp.ndarray, aligned: AlignedFaces, swapped) -> cp.ndarray:
    """A new image: ``image`` with ``swapped[i]`` put back where face i of ``aligned`` was cut out.

    ``aligned`` holds the faces as ``align_faces`` cut them from ``image`` (or from an image of its
    size); ``swapped`` is one crop per face, a list of device images of one shape or a device array
    (faces, height, width, 3). A crop may have a size of its own (a swap network's): it is stretched over
    its face's square. Pixels that no crop covers keep their values exactly.
    """
    check_image(image)
    if not isinstance(aligned, AlignedFaces):
        raise TypeError(f"aligned must be the AlignedFaces that align_faces gives, not {type(aligned).__name__}")
    crops = _crop_stack(swapped, len(aligned))
    regions = _regions(aligned.matrices, aligned.size, image.shape[:2])
    areas = (regions[:, 2] - regions[:, 0]) * (regions[:, 3] - regions[:, 1])
    pasted = image.copy()
    if not areas.any():
        return pasted
    if crops is not None and areas.sum() > PASTE_POINTS:
        # Faces whose squares cover more pixels together than one pass may hold (thousands of candidates at a low
        # threshold): pasted a group at a time, each group blended as one.
        for group in _point_groups(areas):
            part = AlignedFaces(aligned.crops[group], aligned.matrices[group])
            pasted = paste_faces(pasted, part, crops[group])
        return pasted
    x, y, face = _covered_pixels(regions, areas)
    contributions = _contributions(image.dtype, aligned, crops, x, y, face)
    pixel = y * image.shape[1] + x
    first, last = _span(regions[areas > 0], image.shape[1])
    totals = _totals(pixel - first, last - first + 1, contributions)
    # Each channel of each point's pixel in the flat image; a pixel that several crops cover is written
    # once per crop, each time with the same value.
    values = pixel * CHANNELS + cp.arange(CHANNELS)[:, None]
    flat = pasted.reshape(-1)
    flat[values] = as_dtype(_blended(flat[values], totals), image.dtype)
    return pasted


def _point_groups(areas: np.ndarray) -> list[slice]:
    """Runs of faces whose squares cover at most PASTE_POINTS pixels together (one face alone where its own square
    covers more)."""
    groups, start, points = [], 0, 0
    for index, area in enumerate(areas.tolist()):
        if index > start and points + area > PASTE_POINTS:
            groups.append(slice(start, index))
            start, points = index, 0
        points += area
    groups.append(slice(start, len(areas)))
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


def _covered_pixels(regions: np.ndarray, areas: np.ndarray) -> tuple[cp.ndarray, cp.ndarray, cp.ndarray]:
    """Every pixel of every face's region as device arrays: its column, its row and its face."""
    starts = np.cumsum(areas) - areas
    widths = np.maximum(regions[:, 2] - regions[:, 0], 1)
    face = cp.repeat(cp.arange(len(regions)), areas.tolist())
    per_face = cp.asarray(np.column_stack([starts, widths, regions[:, 0], regions[:, 1]]))[face]
    start, region_width, region_left, region_top = per_face.T
    offset = cp.arange(len(face)) - start
    return region_left + offset % region_width, region_top + offset // region_width, face


def _contributions(dtype, aligned: AlignedFaces, crops, x, y, face) -> cp.ndarray:
    """For each point (x, y) of each face's region, as planes (5, P): the crop's colour there (in the levels
    of ``dtype``, three planes) times the crop's share, the share, and the mask."""
    x = x.astype(cp.float32)
    y = y.astype(cp.float32)
    to_crops = _to_crop_pixels(aligned.matrices, aligned.size, crops.shape[1:3])
    colours = px.warp_points(crops, to_crops, face, x, y).T
    if levels(crops.dtype) != levels(dtype):
        colours *= levels(dtype) / levels(crops.dtype)
    # Where each point lands in its face's aligned crop, in template crop pixels.
    to_template = aligned.matrices * (TEMPLATE_SIZE / aligned.size)
    to_template[:, :, 2] += 0.5 * TEMPLATE_SIZE / aligned.size - 0.5
    xx, xy, x1, yx, yy, y1 = cp.asarray(to_template.reshape(-1, 6).astype(np.float32))[face].T
    crop_x = xx * x + xy * y + x1
    crop_y = yx * x + yy * y + y1
    mask = _mask(crop_x, crop_y)
    share = mask / (1 + ((crop_x - FACE_CENTRE[0]) ** 2 + (crop_y - FACE_CENTRE[1]) ** 2) / SHARE_RADIUS**2) ** 2
    colours *= share
    return cp.concatenate([colours, share[None], mask[None]])


def _totals(pixel: cp.ndarray, pixels: int, contributions: cp.ndarray) -> cp.ndarray:
    """For each point, the contributions of all points at its pixel summed, as planes (5, P); ``pixel``
    counts from the first pixel any point covers, and ``pixels`` is the span from there to the last."""
    # One flat sum per plane and pixel.
    slots = pixel + (cp.arange(len(contributions)) * pixels)[:, None]
    sums = cp.zeros(len(contributions) * pixels, dtype=cp.float32)
    cp.add.at(sums, slots.ravel(), contributions.ravel())
    return sums[slots]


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
    across = abs(crop_x - (half - 0.5))
    down = abs(crop_y - (half - 0.5))
    to_edge = half - cp.where(across > down, across, down)
    ramp = cp.clip((to_edge - MASK_MARGIN) / MASK_FEATHER, 0.0, 1.0)
    return ramp * ramp * (3.0 - 2.0 * ramp)


def _blended(original: cp.ndarray, totals: cp.ndarray) -> cp.ndarray:
    """Pixel values, as planes (3, P), with the crops' shared colour shown as far as their masks reach (all
    the way where they add up to one or more); a pixel no mask reaches keeps its value exactly."""
    original = original.astype(cp.float64 if original.dtype == cp.float64 else cp.float32)
    shares = totals[CHANNELS]
    colour = cp.where(shares > 0, totals[:CHANNELS] / shares, original)
    coverage = cp.clip(totals[CHANNELS + 1], 0.0, 1.0)
    colour -= original
    colour *= coverage
    colour += original
    return colour
