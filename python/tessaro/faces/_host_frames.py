"""A FaceSwapper for frames that live on the host, as file readers give them, with a count of what it swapped."""

from __future__ import annotations

from dataclasses import dataclass

import cupy as cp
import numpy as np

from ._swapper import FaceSwapper


@dataclass
class SwapCounts:
    """What a swap went through: frames (or images), the faces swapped in them, the frames without a face."""

    frames: int = 0
    faces: int = 0
    frames_without_faces: int = 0

    def add(self, other: SwapCounts) -> None:
        self.frames += other.frames
        self.faces += other.faces
        self.frames_without_faces += other.frames_without_faces


class HostFrameSwapper:
    """Host frames (HWC uint8 BGR NumPy arrays) through `face_swapper` on its device and back, counted.

    Each call takes a batch of frames, swaps all of their faces in one chunked network pass and returns the
    frames as new host arrays; ``counts`` adds up every call.
    """

    def __init__(self, face_swapper: FaceSwapper) -> None:
        self.face_swapper = face_swapper
        self.counts = SwapCounts()

    def __call__(self, frames_bgr: list[np.ndarray]) -> list[np.ndarray]:
        # The frames go to the face swapper's own GPU.
        with cp.cuda.Device(self.face_swapper.device):
            swapped = self.face_swapper([cp.asarray(frame) for frame in frames_bgr])
            results = [cp.asnumpy(frame) for frame in swapped]
        faces = [len(found) for found in self.face_swapper.last_faces]
        self.counts.add(SwapCounts(len(frames_bgr), sum(faces), faces.count(0)))
        return results
