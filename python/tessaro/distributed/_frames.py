"""The worker that swaps rows of images: one FaceSwapper for its whole life, frames in and out as NumPy arrays."""

from __future__ import annotations

import numpy as np

from ..media.images import swapped_red_blue
from ._models import SwapModels, open_face_swapper

CHANNEL_ORDERS = ("rgb", "bgr")
FACES_COLUMN = "faces"


class FaceSwapWorker:
    """A callable class for ``Dataset.map_batches``: the images of `column` swapped, their face counts added.

    The detector, swapper and engines load once, when Ray starts the worker; each batch moves its images
    to the worker's device, swaps all of their faces in one chunked network pass, and brings them back.
    """

    def __init__(self, models: SwapModels, column: str, channels: str) -> None:
        self.face_swapper = open_face_swapper(models)
        self.column = column
        self.channels = channels

    def __call__(self, batch: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        import cupy as cp

        with cp.cuda.Device(self.face_swapper.device):
            frames = [cp.asarray(self._bgr(image)) for image in batch[self.column]]
            swapped, faces = [], []
            if frames:
                swapped = [cp.asnumpy(frame) for frame in self.face_swapper(frames)]
                faces = [len(found) for found in self.face_swapper.last_faces]
        return {
            **batch,
            self.column: image_column([self._bgr(frame) for frame in swapped]),
            FACES_COLUMN: np.array(faces, dtype=np.int64),
        }

    def _bgr(self, image: np.ndarray) -> np.ndarray:
        """The image in the detectors' channel order (or back), contiguous: red and blue swapped for RGB."""
        return swapped_red_blue(image) if self.channels == "rgb" else np.ascontiguousarray(image)


def image_column(images: list[np.ndarray]) -> np.ndarray:
    """Images as one column: a stacked array where they share a shape, else an array of arrays."""
    if images and len({image.shape for image in images}) == 1:
        return np.stack(images)
    column = np.empty(len(images), dtype=object)
    column[:] = images
    return column
