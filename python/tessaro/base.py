"""Base classes of the detectors and swappers: the state every model object starts with."""

from __future__ import annotations

import functools
import re

import cupy as cp
import numpy as np

_CUDA_ORDINAL = re.compile(r"cuda:(\d+)")


def device_ordinal(device: str) -> str:
    """The CUDA device ordinal named by a device string: "cuda:1" gives "1", anything else "0"."""
    if not device.startswith("cuda:"):
        return "0"
    match = _CUDA_ORDINAL.fullmatch(device)
    if match is None:
        raise ValueError(f"device {device!r} must name a CUDA device as 'cuda:N'")
    return match.group(1)


class _ModelObject:
    def __init__(self, model_path: str | None, model_bytes: bytes | None, device: str) -> None:
        self.model_path = model_path
        self.model_bytes = model_bytes
        self.device = device
        self.device_id = device_ordinal(device)


class BaseDetector(_ModelObject):
    """What both face detectors share: model source, device, anchor-centre cache, box decoding."""

    # Both detectors normalise pixels alike: (pixel / 255 - 0.5) * 255 / 128.
    input_mean = 0.5
    input_std = 128 / 255
    # Serves models whose input height and width are symbolic.
    input_size = (640, 640)

    def __init__(self, model_path: str | None, model_bytes: bytes | None, device: str) -> None:
        super().__init__(model_path, model_bytes, device)
        self.center_cache: dict = {}

    # Each runs on every anchor of a stride before any is selected, so each is one device pass:
    # a fused kernel for the boxes, one addition for the landmark points.

    def distance2bbox(self, points: cp.ndarray, distance: cp.ndarray) -> cp.ndarray:
        """Boxes (x1, y1, x2, y2) from anchor centres (N, 2) and distances to the four sides (N, 4)."""
        rows = distance.shape[0]
        # Corner pairs (N, 2, 2): the centre less the first two distances, then plus the last two.
        corners = _corners(points[:, None, :], _corner_signs(cp.cuda.runtime.getDevice()), distance.reshape(rows, 2, 2))
        return corners.reshape(rows, 4)

    def distance2kps(self, points: cp.ndarray, distance: cp.ndarray) -> cp.ndarray:
        """Landmark points from anchor centres (N, 2) and offsets (N, 2 * points): x, y interleaved."""
        rows, values = distance.shape
        offsets = distance.reshape(rows, values // 2, 2)
        return (points[:, None, :] + offsets).reshape(rows, values)


@cp.fuse(kernel_name="tessaro_box_corners")
def _corners(points, signs, distances):
    # A distance times -1 or 1 is exact, so with a fused multiply-add or without one each corner is
    # the centre minus or plus its distance, rounded once.
    return points + signs * distances


@functools.lru_cache(maxsize=16)
def _corner_signs(device_id: int) -> cp.ndarray:
    """(2, 1) on the device given: -1 for the top-left corner's distances, 1 for the bottom-right one's."""
    return cp.asarray(np.array([[-1], [1]], dtype=np.int8))


class BaseSwapper(_ModelObject):
    """What both face swappers share: model source and device."""
