"""One identity on every face of a frame or of a batch of frames: find, align, swap and paste, on the device."""

from __future__ import annotations

from numbers import Real
from typing import Any

import cupy as cp

from ._alignment import align_faces
from ._finding import TILINGS, Face, find_faces
from ._images import check_image
from ._latent import load_latent
from ._paste import paste_faces
from ._template import TEMPLATE_SIZE

# The most faces aligned, swapped and pasted at once: all of a usual batch of frames, in one chunked network pass;
# bounded, so that the crops and the paste of a frame with thousands of candidates fit in memory.
FACES_PER_GROUP = 256


class FaceSwapper:
    """Swaps the faces of frames to the identity ``latent`` with a detector and a swapper of either back end.

    ``detector`` is an ``OnnxDetector`` or a ``TrtDetector``, ``swapper`` an ``OnnxSwapper`` or a
    ``TrtSwapper``; ``latent`` is anything ``load_latent`` takes (a vector of 512 values or the path of
    a .npy file). Faces whose score reaches ``threshold`` are swapped, at most ``max_batch`` in one
    network run. ``tiling`` is find_faces's: "auto" also finds small faces in large frames, in tiles, "off"
    reads each frame in one detector pass, as a video's frames usually want.

    Every call works on the GPU that ``detector`` was made on (its ``device_id``), whichever is current.
    After each call, ``last_faces`` holds the faces found in each frame of the call, frame by frame (an
    empty list for a frame without faces, which the call passes through unchanged).
    """

    def __init__(
        self, detector, swapper, latent, *, threshold: float = 0.5, max_batch: int = 16, tiling: str = "auto"
    ) -> None:
        if isinstance(threshold, bool) or not isinstance(threshold, Real):
            raise TypeError(f"threshold must be a real number, not {type(threshold).__name__}")
        if type(max_batch) is not int:
            raise TypeError(f"max_batch must be an int, not {type(max_batch).__name__}")
        if max_batch < 1:
            raise ValueError(f"max_batch must be at least 1, not {max_batch}")
        if tiling not in TILINGS:
            raise ValueError(f"tiling must be one of {', '.join(map(repr, TILINGS))}, not {tiling!r}")
        self.detector: Any = detector
        self.swapper: Any = swapper
        self.latent: cp.ndarray = load_latent(latent)
        self.threshold: float = float(threshold)
        self.max_batch: int = max_batch
        self.tiling: str = tiling
        self.crop_size: int = _face_size(swapper)
        # The GPU that the detector (and so the swapper beside it) was made on, where every call works.
        self.device: int = int(getattr(detector, "device_id", 0) or 0)
        self.last_faces: list[list[Face]] = []

    def __call__(self, frames):
        """The frames with their faces swapped: one device image for one frame given, a list for a list.

        All faces of all the frames go to the swapper in one ``batch_get``, so a batch of frames costs one
        chunked network pass; past FACES_PER_GROUP faces, one pass a group of that many. A frame without faces is returned as it was given (the same array); every
        other frame is a new array.
        """
        single = isinstance(frames, cp.ndarray)
        if not single and not isinstance(frames, (list, tuple)):
            raise TypeError(f"frames must be a device image or a list of them, not {type(frames).__name__}")
        frame_list = [frames] if single else list(frames)
        for index, frame in enumerate(frame_list):
            check_image(frame, "frames" if single else f"frames[{index}]")
        with cp.cuda.Device(self.device):
            results = self._swapped(frame_list)
        return results[0] if single else results

    def _swapped(self, frame_list: list) -> list:
        found = [find_faces(self.detector, frame, self.threshold, tiling=self.tiling) for frame in frame_list]
        results = list(frame_list)
        for group in _groups(found, FACES_PER_GROUP):
            aligned = {index: align_faces(frame_list[index], faces, self.crop_size) for index, faces in group}
            crops = [crop for faces in aligned.values() for crop in faces.crops]
            swapped = self.swapper.batch_get(crops, self.latent, self.max_batch)
            start = 0
            for index, faces in aligned.items():
                results[index] = paste_faces(results[index], faces, swapped[start : start + len(faces)])
                start += len(faces)
        self.last_faces = found
        return results


def _groups(found: list[list[Face]], size: int) -> list[list[tuple[int, list[Face]]]]:
    """The frames' faces in groups of at most `size`, in order, each as (frame index, that frame's faces in it):
    a group is aligned, swapped and pasted at once, so that the memory a call takes stays bounded however many
    faces a low threshold finds."""
    groups: list[list[tuple[int, list[Face]]]] = []
    group: list[tuple[int, list[Face]]] = []
    room = size
    for index, faces in enumerate(found):
        while faces:
            taken, faces = faces[:room], faces[room:]
            group.append((index, taken))
            room -= len(taken)
            if room == 0:
                groups.append(group)
                group, room = [], size
    if group:
        groups.append(group)
    return groups


def _face_size(swapper) -> int:
    """The face size the swapper's network takes, for crops it need not resize: TrtSwapper's ``patch``,
    OnnxSwapper's square ``input_size``; the template's size for a network that does not say."""
    patch = getattr(swapper, "patch", None)
    if type(patch) is int and patch > 0:
        return patch
    size = getattr(swapper, "input_size", None)
    if isinstance(size, tuple) and len(size) == 2 and type(size[0]) is int and size[0] > 0 and size[0] == size[1]:
        return size[0]
    return TEMPLATE_SIZE
