"""The ONNX detector with a real, trained face detector on real photographs."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest
import skimage.data
from PIL import Image

from repository import TESTDATA
from tessaro.detection import OnnxDetector
from tessaro.faces import find_faces, letterbox

THRESHOLD = 0.5
PEOPLE_IN_GROUP_PHOTO = 29
# A few of the group's small, turned or shaded faces may fall below the threshold.
FEWEST_GROUP_FACES = 25

# Face regions (x1, y1, x2, y2) read off the photographs by eye: forehead to chin, cheek to cheek.
PORTRAITS = {
    "newton": ("portrait_newton.png", (335, 95, 440, 235)),
    "gauss": ("portrait_gauss.png", (365, 200, 650, 560)),
    "astronaut": (None, (180, 55, 272, 180)),
}


def _photo_bgr(file_name: str | None) -> np.ndarray:
    if file_name is None:
        rgb = skimage.data.astronaut()
    else:
        rgb = np.asarray(Image.open(TESTDATA / file_name).convert("RGB"))
    return np.ascontiguousarray(rgb[..., ::-1])


def _iou(box: np.ndarray, other: tuple[float, float, float, float]) -> float:
    other = np.asarray(other, dtype=np.float64)
    overlap = np.prod(np.clip(np.minimum(box[2:], other[2:]) - np.maximum(box[:2], other[:2]), 0, None))
    areas = np.prod(box[2:] - box[:2]) + np.prod(other[2:] - other[:2])
    return float(overlap / (areas - overlap))


@pytest.fixture(scope="module")
def detector() -> OnnxDetector:
    model = TESTDATA / "scrfd.onnx"
    if not model.is_file():
        pytest.skip(f"the trained face detector is not at {model}")
    return OnnxDetector(model_path=str(model), device="cpu")


def test_candidates_come_per_stride_in_the_network_input_grid(detector):
    network_input, _ = letterbox(cp.asarray(_photo_bgr(PORTRAITS["newton"][0])), detector.input_size)
    scores, boxes, kpss = detector.forward(network_input, THRESHOLD)
    assert len(scores) == len(boxes) == len(kpss) == 3
    width, height = detector.input_size
    for parts in zip(scores, boxes, kpss):
        stride_scores, stride_boxes, stride_kpss = (cp.asnumpy(part) for part in parts)
        count = stride_scores.shape[0]
        assert stride_scores.shape == (count, 1)
        assert stride_boxes.shape == (count, 4)
        assert stride_kpss.shape == (count, 5, 2)
        assert np.all(stride_scores >= THRESHOLD)
        assert np.all(stride_boxes[:, :2] < stride_boxes[:, 2:])
        assert np.all((stride_kpss >= 0) & (stride_kpss <= (width, height)))
    assert sum(cp.asnumpy(part).shape[0] for part in scores) > 0


@pytest.mark.parametrize("file_name, face_region", PORTRAITS.values(), ids=list(PORTRAITS))
def test_a_portrait_has_exactly_one_face_with_its_landmarks(detector, file_name, face_region):
    faces = find_faces(detector, cp.asarray(_photo_bgr(file_name)), THRESHOLD)

    assert len(faces) == 1
    face = faces[0]
    assert face.score > 0.7
    assert _iou(face.box, face_region) > 0.6
    x1, y1, x2, y2 = face.box
    assert np.all((face.landmarks >= (x1, y1)) & (face.landmarks <= (x2, y2)))
    left_eye, right_eye, nose, left_mouth, right_mouth = face.landmarks
    # In the picture's own left-to-right order: eyes above the nose, the nose above the mouth.
    assert left_eye[0] < right_eye[0] and left_mouth[0] < right_mouth[0]
    assert max(left_eye[1], right_eye[1]) < nose[1] < min(left_mouth[1], right_mouth[1])


def test_most_faces_of_the_group_photograph_are_found_once(detector):
    bgr = _photo_bgr("group_1927.png")
    faces = find_faces(detector, cp.asarray(bgr), THRESHOLD)

    assert FEWEST_GROUP_FACES <= len(faces) <= PEOPLE_IN_GROUP_PHOTO
    height, width = bgr.shape[:2]
    boxes = np.stack([face.box for face in faces])
    assert np.all((boxes >= -1) & (boxes <= (width + 1, height + 1, width + 1, height + 1)))
    # The group stands in rows: every face is small next to the photograph.
    assert np.all(boxes[:, 2] - boxes[:, 0] < width / 10)
