"""Where an upright face's five landmarks sit in a crop, and the similarity fit that takes a face there.

The fit runs on the host: it is five points per face.
"""

from __future__ import annotations

import numpy as np

TEMPLATE_SIZE = 128

# Where the five landmarks of an upright face sit in a TEMPLATE_SIZE crop, in the detector's order: the
# eye on the image's left, the other eye, nose tip, mouth corner on the left, the other corner. The eyes
# are about a third of the crop apart, which leaves room for the cheeks at the sides, the forehead above
# and the chin below the mouth. Pixel (column i, row j) is centred at (i, j).
FACE_TEMPLATE = np.array(
    [[43.0, 46.0], [84.0, 46.0], [63.5, 72.0], [47.5, 91.5], [79.5, 91.5]],
    dtype=np.float64,
)
FACE_TEMPLATE.flags.writeable = False


def face_template(size: int) -> np.ndarray:
    """FACE_TEMPLATE for a crop of ``size`` pixels: the same places, scaled between pixel-centre grids."""
    return (FACE_TEMPLATE + 0.5) * (size / TEMPLATE_SIZE) - 0.5


def similarity_transform(source_points, target_points) -> np.ndarray:
    """The rotation, uniform scale and shift (a 2x3 matrix) taking ``source_points`` closest to ``target_points``.

    Least squares over all points (Umeyama's method). A mirror image is never the answer: mirrored
    points get the best proper rotation instead.
    """
    source = points_array(source_points, "source_points")
    target = points_array(target_points, "target_points")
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
    """The 2x3 matrix that undoes the 2x3 affine ``matrix``."""
    matrix = np.asarray(matrix, dtype=np.float64)
    if matrix.shape != (2, 3) or not np.all(np.isfinite(matrix)):
        raise ValueError(f"expected a finite 2x3 matrix, got shape {matrix.shape}")
    linear = matrix[:, :2]
    if abs(np.linalg.det(linear)) < 1e-12:
        raise ValueError("the transform collapses the plane, so it has no inverse")
    inverse = np.linalg.inv(linear)
    return np.hstack([inverse, -(inverse @ matrix[:, 2])[:, None]])


def points_array(points, name: str) -> np.ndarray:
    """``points`` as a float64 (N, 2) host array of two or more finite points."""
    array = np.asarray(points, dtype=np.float64)
    if array.ndim != 2 or array.shape[1] != 2 or len(array) < 2:
        raise ValueError(f"{name} must be two or more (x, y) points, got shape {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} holds a value that is not finite")
    return array
