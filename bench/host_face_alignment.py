"""The host code that cut faces out upright and pasted swapped crops back before tessaro.faces did it on the device,
face by face: the baseline that bench_command.py measures the device passes against."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import cupy as cp
import numpy as np

import lumigrid as px

CROP_SIZE = 128

# Where the five landmarks of an upright face sit in a CROP_SIZE crop, in the detector's order:
# eye on the image's left, the other eye, nose tip, mouth corner on the left, the other corner.
# The eyes are about a third of the crop apart, which leaves room for the cheeks at the sides,
# the forehead above and the chin below the mouth. Pixel (column i, row j) is centred at (i, j).
FACE_TEMPLATE = np.array(
    [[43.0, 46.0], [84.0, 46.0], [63.5, 72.0], [47.5, 91.5], [79.5, 91.5]],
    dtype=np.float64,
)

# The pasted crop fades in over MASK_FEATHER pixels (in crop pixels), starting MASK_MARGIN pixels inside
# its edge: the swapped face blends into the photo instead of ending at a visible square.
MASK_MARGIN = 2.0
MASK_FEATHER = 16.0


@dataclass(frozen=True)
class AlignedFace:
    """A face cut out upright: the crop, and the transform that took photo pixels to crop pixels."""

    crop: cp.ndarray  # (CROP_SIZE, CROP_SIZE, 3) uint8, channels as in the photo
    matrix: np.ndarray  # (2, 3): crop point = matrix @ (x, y, 1) of the photo point


def similarity_transform(source_points, target_points) -> np.ndarray:
    """The rotation, uniform scale and shift (a 2x3 matrix) taking `source_points` closest to `target_points`.

    Least squares over all points (Umeyama's method). A mirror image is never the answer: mirrored
    points get the best proper rotation instead.
    """
    source = _points(source_points, "source_points")
    target = _points(target_points, "target_points")
    if source.shape != target.shape:
        raise ValueError(f"source_points and target_points differ in shape: {source.shape} and {target.shape}")
    source_centre, target_centre = source.mean(axis=0), target.mean(axis=0)
    source_offsets, target_offsets = source - source_centre, target - target_centre
    source_spread = np.mean(np.sum(source_offsets**2, axis=1))
    # Relative to the coordinates' size, as the centre itself carries rounding of that order.
    if source_spread <= (1e-9 * max(1.0, float(np.abs(source).max()))) ** 2:
        raise ValueError("source_points all coincide, so no rotation or scale can be found from them")
    covariance = target_offsets.T @ source_offsets / len(source)
    left, singular_values, right = np.linalg.svd(covariance)
    # Flipping the last axis turns a reflection into the nearest rotation.
    signs = np.array([1.0, np.sign(np.linalg.det(left) * np.linalg.det(right))])
    rotation = left @ np.diag(signs) @ right
    scale = float(np.sum(singular_values * signs) / source_spread)
    shift = target_centre - scale * rotation @ source_centre
    return np.hstack([scale * rotation, shift[:, None]])


def invert_transform(matrix) -> np.ndarray:
    """The 2x3 matrix that undoes the 2x3 affine `matrix`."""
    matrix = np.asarray(matrix, dtype=np.float64)
    if matrix.shape != (2, 3) or not np.all(np.isfinite(matrix)):
        raise ValueError(f"expected a finite 2x3 matrix, got shape {matrix.shape}")
    linear = matrix[:, :2]
    if abs(np.linalg.det(linear)) < 1e-12:
        raise ValueError("the transform collapses the plane, so it has no inverse")
    inverse = np.linalg.inv(linear)
    return np.hstack([inverse, -(inverse @ matrix[:, 2])[:, None]])


def align_faces(image: cp.ndarray, landmarks: Sequence) -> list[AlignedFace]:
    """Each face of `image` (HWC uint8 device image) cut out as a CROP_SIZE crop with its landmarks on FACE_TEMPLATE.

    `landmarks` holds one (5, 2) array of x, y photo pixels per face. Crop pixels that fall beyond the
    photo take its nearest edge pixel.
    """
    photo = _host_image(image, "image").astype(np.float32)
    aligned = []
    for index, points in enumerate(landmarks):
        face_points = _points(points, f"landmarks[{index}]")
        if face_points.shape != FACE_TEMPLATE.shape:
            raise ValueError(f"landmarks[{index}] must be five (x, y) points, got shape {face_points.shape}")
        matrix = similarity_transform(face_points, FACE_TEMPLATE)
        aligned.append(AlignedFace(cp.asarray(_to_uint8(_cut_out(photo, matrix))), matrix))
    return aligned


def paste_faces(image: cp.ndarray, faces: Sequence[AlignedFace], crops: Sequence[cp.ndarray]) -> cp.ndarray:
    """A copy of `image` with each crop put back where its face was cut out, its edges faded into the photo.

    `crops[i]` replaces `faces[i]`; it may have any size (a swap network's own), as it is stretched
    over the face's CROP_SIZE square.
    """
    if len(faces) != len(crops):
        raise ValueError(f"paste_faces needs one crop per face, got {len(faces)} faces and {len(crops)} crops")
    photo = _host_image(image, "image").astype(np.float32)
    for index, (face, crop) in enumerate(zip(faces, crops)):
        _paste_one(photo, face.matrix, _host_image(crop, f"crops[{index}]").astype(np.float32))
    return cp.asarray(_to_uint8(photo))


def _cut_out(photo: np.ndarray, matrix: np.ndarray) -> np.ndarray:
    """The CROP_SIZE square of `photo` that `matrix` maps onto the crop, read back through its inverse.

    Each crop pixel averages a grid of bilinear reads over its footprint, as many per side as photo
    pixels it spans, so that a large face shrinks without aliasing.
    """
    to_photo = invert_transform(matrix)
    photo_pixels_per_crop_pixel = 1.0 / np.sqrt(abs(np.linalg.det(matrix[:, :2])))
    reads_per_side = max(1, int(np.ceil(photo_pixels_per_crop_pixel - 1e-6)))
    offsets = (np.arange(reads_per_side) + 0.5) / reads_per_side - 0.5
    columns, rows = _pixel_grid(0, CROP_SIZE, 0, CROP_SIZE)
    total = np.zeros((CROP_SIZE, CROP_SIZE, photo.shape[2]), dtype=np.float32)
    for down in offsets:
        for across in offsets:
            total += _sample_bilinear(photo, *_apply(to_photo, columns + across, rows + down))
    return total / reads_per_side**2


def _paste_one(photo: np.ndarray, matrix: np.ndarray, crop: np.ndarray) -> None:
    region = _region_covered(matrix, photo.shape[:2])
    if region is None:
        return
    left, right, top, bottom = region
    columns, rows = _pixel_grid(left, right, top, bottom)
    crop_x, crop_y = _apply(matrix, columns, rows)
    weight = _paste_weight(crop_x, crop_y)[..., None]
    crop_height, crop_width = crop.shape[:2]
    # The crop may be larger or smaller than the square it was cut as: scale between pixel-centre grids.
    swapped = _sample_bilinear(
        crop,
        (crop_x + 0.5) * (crop_width / CROP_SIZE) - 0.5,
        (crop_y + 0.5) * (crop_height / CROP_SIZE) - 0.5,
    )
    window = photo[top:bottom, left:right]
    window += weight * (swapped - window)


def _region_covered(matrix: np.ndarray, photo_shape: tuple[int, int]) -> tuple[int, int, int, int] | None:
    """The photo's pixel box (left, right, top, bottom; ends exclusive) that the crop square lands on."""
    edges = np.array([-0.5, CROP_SIZE - 0.5])
    corner_x, corner_y = np.meshgrid(edges, edges)
    photo_x, photo_y = _apply(invert_transform(matrix), corner_x.ravel(), corner_y.ravel())
    height, width = photo_shape
    left, right = max(0, int(np.floor(photo_x.min()))), min(width, int(np.ceil(photo_x.max())) + 1)
    top, bottom = max(0, int(np.floor(photo_y.min()))), min(height, int(np.ceil(photo_y.max())) + 1)
    if left >= right or top >= bottom:
        return None
    return left, right, top, bottom


def _paste_weight(crop_x: np.ndarray, crop_y: np.ndarray) -> np.ndarray:
    """How much of the crop shows at each point: 0 outside it, rising smoothly to 1 inside its feathered edge."""
    to_edge = np.minimum.reduce([crop_x + 0.5, crop_y + 0.5, CROP_SIZE - 0.5 - crop_x, CROP_SIZE - 0.5 - crop_y])
    ramp = np.clip((to_edge - MASK_MARGIN) / MASK_FEATHER, 0.0, 1.0)
    return (ramp * ramp * (3.0 - 2.0 * ramp)).astype(np.float32)


def _sample_bilinear(image: np.ndarray, x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """`image` (H, W, C float) read at the points x, y, interpolated linearly; points beyond it read its edge."""
    height, width = image.shape[:2]
    x = np.clip(x, 0, width - 1)
    y = np.clip(y, 0, height - 1)
    left, top = np.floor(x).astype(np.intp), np.floor(y).astype(np.intp)
    right, bottom = np.minimum(left + 1, width - 1), np.minimum(top + 1, height - 1)
    across = (x - left).astype(np.float32)[..., None]
    down = (y - top).astype(np.float32)[..., None]
    upper = image[top, left] * (1 - across) + image[top, right] * across
    lower = image[bottom, left] * (1 - across) + image[bottom, right] * across
    return upper * (1 - down) + lower * down


def _pixel_grid(left: int, right: int, top: int, bottom: int) -> tuple[np.ndarray, np.ndarray]:
    rows, columns = np.mgrid[top:bottom, left:right].astype(np.float64)
    return columns, rows


def _apply(matrix: np.ndarray, x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    return (
        matrix[0, 0] * x + matrix[0, 1] * y + matrix[0, 2],
        matrix[1, 0] * x + matrix[1, 1] * y + matrix[1, 2],
    )


def _points(points, name: str) -> np.ndarray:
    array = np.asarray(points, dtype=np.float64)
    if array.ndim != 2 or array.shape[1] != 2 or len(array) < 2:
        raise ValueError(f"{name} must be two or more (x, y) points, got shape {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} holds a value that is not finite")
    return array


def _host_image(image, name: str) -> np.ndarray:
    host = px.to_numpy(image)
    if host.ndim != 3 or host.shape[2] != 3 or host.dtype != np.uint8:
        raise ValueError(
            f"{name} must be an HWC uint8 image with 3 channels, got shape {host.shape} and dtype {host.dtype}"
        )
    if host.shape[0] == 0 or host.shape[1] == 0:
        raise ValueError(f"{name} has no pixels: shape {host.shape}")
    return host


def _to_uint8(image: np.ndarray) -> np.ndarray:
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)
