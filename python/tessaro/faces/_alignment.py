"""Faces cut out upright by their five landmarks: one similarity fit per face, one batched warp for all."""

from __future__ import annotations

import operator
from collections.abc import Sequence
from dataclasses import dataclass

import cupy as cp
import numpy as np

import lumigrid as px

from ._finding import Face
from ._images import CHANNELS, check_image
from ._template import FACE_TEMPLATE, face_template, invert_transform, points_array, similarity_transform


@dataclass(frozen=True, eq=False)
class AlignedFaces:
    """Faces cut out of one image, each upright with its landmarks on the face template.

    ``crops`` is a device array (faces, size, size, 3) of the image's dtype and channel order;
    ``list(crops)`` is the list of crops that a swapper's ``batch_get`` takes. ``matrices`` (faces, 2, 3)
    are the host transforms taking a pixel of the image to the pixel of the crop it lands on.
    """

    crops: cp.ndarray
    matrices: np.ndarray

    def __len__(self) -> int:
        return len(self.matrices)

    @property
    def size(self) -> int:
        """The crops' width and height in pixels."""
        return self.crops.shape[1]


def align_faces(image: cp.ndarray, faces: Sequence[Face], size: int = 128) -> AlignedFaces:
    """Each face of ``image`` cut out as a ``size`` by ``size`` crop with its five landmarks on the template.

    The crops are read from the image in one batched pass on the device, bilinearly, from a level of
    the image that is at most twice as fine as the crop (so that a large face shrinks without aliasing);
    crop pixels beyond the image take its nearest edge pixel.
    """
    check_image(image)
    size = _crop_size(size)
    template = face_template(size)
    to_crop = np.zeros((0, 2, 3))
    crops = cp.empty((0, size, size, CHANNELS), dtype=image.dtype)
    faces = list(faces)
    if faces:
        to_crop = np.stack(
            [similarity_transform(_landmarks(face, index), template) for index, face in enumerate(faces)]
        )
        to_image = np.stack([invert_transform(matrix) for matrix in to_crop])
        crops = px.warp_affine(image, to_image, (size, size), border="edge", dtype=image.dtype)
    to_crop.flags.writeable = False
    return AlignedFaces(crops=crops, matrices=to_crop)


def _landmarks(face, index: int) -> np.ndarray:
    landmarks = getattr(face, "landmarks", None)
    if landmarks is None:
        raise ValueError(f"faces[{index}] has no landmarks (its detector gives none), so it cannot be aligned")
    points = points_array(landmarks, f"faces[{index}].landmarks")
    if points.shape != FACE_TEMPLATE.shape:
        raise ValueError(f"faces[{index}].landmarks must be five (x, y) points, got shape {points.shape}")
    return points


def _crop_size(size) -> int:
    try:
        size = operator.index(size)
    except TypeError:
        raise TypeError(f"size must be an int, not {type(size).__name__}") from None
    if size < 1:
        raise ValueError(f"size must be at least one pixel, not {size}")
    return size
