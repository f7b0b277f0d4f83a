"""The steps around the detector: letterboxing a photo, and turning raw candidates into faces."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import cupy as cp
import numpy as np
from PIL import Image

NMS_IOU_THRESHOLD = 0.4


@dataclass(frozen=True)
class Face:
    """One detected face in source-image pixels."""

    score: float
    box: np.ndarray  # x1, y1, x2, y2
    landmarks: np.ndarray  # (5, 2): x, y of each point


def find_faces(detector, bgr: np.ndarray, threshold: float) -> list[Face]:
    """The faces in a host BGR photo, in its own pixels: letterboxed, detected, merged and suppressed."""
    network_input, scale = letterbox(bgr, detector.input_size)
    scores, boxes, kpss = detector.forward(cp.asarray(network_input), threshold)
    return detected_faces(
        [cp.asnumpy(part) for part in scores],
        [cp.asnumpy(part) for part in boxes],
        [cp.asnumpy(part) for part in kpss],
        scale,
    )


def letterbox(image: np.ndarray, size: tuple[int, int]) -> tuple[np.ndarray, float]:
    """`image` (HWC uint8) scaled to fit `size` (width, height) with its proportions kept.

    The rest of the canvas, bottom and right, is black, so mapping back is a division by the
    returned scale.
    """
    if image.ndim != 3 or image.dtype != np.uint8:
        raise ValueError(f"expected an HWC uint8 image, got shape {image.shape} and dtype {image.dtype}")
    width, height = size
    source_height, source_width = image.shape[:2]
    scale = min(width / source_width, height / source_height)
    scaled_size = (max(1, round(source_width * scale)), max(1, round(source_height * scale)))
    scaled = Image.fromarray(np.ascontiguousarray(image)).resize(scaled_size, Image.Resampling.BILINEAR)
    canvas = np.zeros((height, width, image.shape[2]), dtype=np.uint8)
    canvas[: scaled_size[1], : scaled_size[0]] = np.asarray(scaled)
    return canvas, scale


def merge_strides(
    scores: Sequence[np.ndarray], boxes: Sequence[np.ndarray], kpss: Sequence[np.ndarray]
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The per-stride candidates as one set: scores (M,), boxes (M, 4), landmarks (M, 5, 2)."""
    merged_scores = np.concatenate([np.reshape(part, (-1,)) for part in scores])
    merged_boxes = np.concatenate([np.reshape(part, (-1, 4)) for part in boxes])
    merged_landmarks = np.concatenate([np.reshape(part, (-1, 5, 2)) for part in kpss])
    return merged_scores, merged_boxes, merged_landmarks


def _areas(boxes: np.ndarray) -> np.ndarray:
    return np.clip(boxes[:, 2] - boxes[:, 0], 0, None) * np.clip(boxes[:, 3] - boxes[:, 1], 0, None)


def non_max_suppression(
    boxes: np.ndarray, scores: np.ndarray, iou_threshold: float = NMS_IOU_THRESHOLD
) -> np.ndarray:
    """Indices of the boxes kept by greedy NMS, best score first.

    A box is dropped when it overlaps an already kept one by more than `iou_threshold`.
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


def detected_faces(
    scores: Sequence[np.ndarray],
    boxes: Sequence[np.ndarray],
    kpss: Sequence[np.ndarray],
    scale: float,
    iou_threshold: float = NMS_IOU_THRESHOLD,
) -> list[Face]:
    """Faces from the detector's per-stride host arrays (network-input pixels), in source pixels.

    `scale` is the letterbox scale of the source image; the best-scoring face comes first.
    """
    merged_scores, merged_boxes, merged_landmarks = merge_strides(scores, boxes, kpss)
    kept = non_max_suppression(merged_boxes, merged_scores, iou_threshold)
    return [
        Face(float(merged_scores[index]), merged_boxes[index] / scale, merged_landmarks[index] / scale)
        for index in kept
    ]
