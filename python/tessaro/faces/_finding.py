"""Faces in an image: the image letterboxed to the detector's input, the detector's candidates merged over
its strides, overlapping ones suppressed, and the rest mapped back to the image's pixels."""

from __future__ import annotations

from dataclasses import dataclass
from numbers import Real

import cupy as cp
import numpy as np

import lumigrid as px
from lumigrid import pixel_size

from ._images import as_dtype, check_image


@dataclass(frozen=True, eq=False)
class Face:
    """One face found in an image, in the image's pixels (x to the right, y down; a pixel spans one unit).

    ``box`` is (x1, y1, x2, y2), ``landmarks`` the five points (5, 2) of x, y in the detector's order: the
    eye on the image's left, the other eye, the nose tip, the mouth corner on the image's left, the other
    corner (None from a detector without landmarks). Both are read-only host arrays; ``score`` is the
    detector's confidence.
    """

    box: np.ndarray
    landmarks: np.ndarray | None
    score: float


def find_faces(detector, image: cp.ndarray, threshold: float = 0.5, nms_threshold: float = 0.4) -> list[Face]:
    """The faces in ``image`` (a device image, HWC uint8 BGR or float in [0, 1]), the most confident first.

    ``detector`` is an ``OnnxDetector`` or a ``TrtDetector``: the image is letterboxed to its
    ``input_size``, so faces keep their shape, and its ``forward`` gives the candidates whose score reaches
    ``threshold``. Of candidates that overlap by more than ``nms_threshold`` (intersection over union)
    only the most confident stays.
    """
    check_image(image)
    threshold = _real(threshold, "threshold")
    nms_threshold = _real(nms_threshold, "nms_threshold")
    if not 0.0 <= nms_threshold <= 1.0:
        raise ValueError(f"nms_threshold is an intersection over union, from 0 to 1, not {nms_threshold}")
    network_input, scale = letterbox(
        image, _pixel_size(getattr(detector, "input_size", None), "the detector's input_size")
    )
    scores, boxes, landmarks = detector.forward(network_input, threshold)
    candidates = _candidates(scores, boxes, landmarks)
    kept = non_max_suppression(candidates[:, 1:5], candidates[:, 0], nms_threshold)
    return [_face(candidates[index], scale) for index in kept]


def letterbox(image: cp.ndarray, size) -> tuple[cp.ndarray, float]:
    """``image`` scaled to fit ``size`` = (width, height) with its proportions kept, and the scale.

    The result is a device image of ``image``'s dtype with the scaled image in its top-left corner and
    black to the right or below it; a point of it lies at that point divided by the scale in ``image``.
    """
    check_image(image)
    width, height = _pixel_size(size, "size")
    image_height, image_width = image.shape[:2]
    scale = min(width / image_width, height / image_height)
    # Pixel centres: canvas pixel x reads image pixel (x + 0.5) / scale - 0.5.
    to_image = np.array([[[1 / scale, 0.0, 0.5 / scale - 0.5], [0.0, 1 / scale, 0.5 / scale - 0.5]]])
    canvas = px.warp_affine(image, to_image, (width, height), border="zero")[0]
    return as_dtype(canvas, image.dtype), scale


def non_max_suppression(boxes: np.ndarray, scores: np.ndarray, iou_threshold: float) -> np.ndarray:
    """Indices of the boxes (x1, y1, x2, y2 rows) that greedy suppression keeps, the best score first.

    A box goes when it overlaps a box already kept by more than ``iou_threshold``; of equal scores the
    earlier box is taken first.
    """
    order = np.argsort(-scores, kind="stable")
    areas = _areas(boxes)
    kept = []
    while order.size:
        best, rest = order[0], order[1:]
        kept.append(best)
        top_left = np.maximum(boxes[best, :2], boxes[rest, :2])
        bottom_right = np.minimum(boxes[best, 2:], boxes[rest, 2:])
        overlap = np.prod(np.clip(bottom_right - top_left, 0, None), axis=1)
        union = areas[best] + areas[rest] - overlap
        iou = np.divide(overlap, union, out=np.zeros_like(overlap), where=union > 0)
        order = rest[iou <= iou_threshold]
    return np.asarray(kept, dtype=np.intp)


def _areas(boxes: np.ndarray) -> np.ndarray:
    return np.clip(boxes[:, 2] - boxes[:, 0], 0, None) * np.clip(boxes[:, 3] - boxes[:, 1], 0, None)


def _candidates(scores: list, boxes: list, landmarks: list) -> np.ndarray:
    """All strides' candidates as host rows: score, box (4 values), then the landmarks' x, y pairs if any.

    Joined on the device and copied to the host at once: they are few, and suppression is sequential.
    """
    columns = [_joined(scores, 1), _joined(boxes, 4)]
    if landmarks:
        columns.append(_joined(landmarks, int(np.prod(landmarks[0].shape[1:]))))
    return cp.concatenate(columns, axis=1).get().astype(np.float64)


def _joined(parts: list, width: int) -> cp.ndarray:
    return cp.concatenate([part.reshape(-1, width).astype(cp.float32, copy=False) for part in parts])


def _face(candidate: np.ndarray, scale: float) -> Face:
    box = candidate[1:5] / scale
    box.flags.writeable = False
    landmarks = None
    if candidate.size > 5:
        landmarks = candidate[5:].reshape(-1, 2) / scale
        landmarks.flags.writeable = False
    return Face(box=box, landmarks=landmarks, score=float(candidate[0]))


def _pixel_size(size, name: str) -> tuple[int, int]:
    """``size`` as (width, height), two positive integers; one ValueError, naming it `name`, for any other."""
    try:
        return pixel_size(size)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be (width, height) in pixels, not {size!r}") from None


def _real(value, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)
