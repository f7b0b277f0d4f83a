"""find_faces: the trained detector's faces in the photographs' own pixels, through the letterbox, the stride
merge and the suppression of overlaps."""

from __future__ import annotations

import types

import cupy as cp
import numpy as np
import pytest
from PIL import Image

from models import detector_model
from tessaro.detection import OnnxDetector
from tessaro.faces import Face, find_faces, letterbox, non_max_suppression, tiles

# The 29 faces of the group photograph as the demo found them before the pipeline moved onto the
# device (PIL's letterbox, host post-processing), row by row: x1, y1, x2, y2.
KNOWN_GROUP_FACES = np.array([
    (467, 756, 550, 866), (692, 826, 765, 927), (842, 889, 922, 986), (1092, 877, 1168, 975),
    (1368, 896, 1441, 999), (1593, 844, 1669, 945), (1842, 857, 1920, 962), (2085, 845, 2165, 951),
    (2295, 837, 2373, 938), (2457, 751, 2532, 852), (2598, 839, 2678, 944), (140, 1034, 224, 1138),
    (718, 1038, 797, 1150), (1049, 1040, 1135, 1150), (1409, 1024, 1488, 1123), (1670, 1025, 1751, 1132),
    (1951, 1043, 2033, 1157), (232, 1139, 321, 1248), (411, 1076, 494, 1184), (549, 1150, 633, 1261),
    (855, 1142, 945, 1247), (1191, 1150, 1281, 1278), (1587, 1128, 1679, 1243), (1857, 1130, 1951, 1251),
    (2110, 1132, 2194, 1244), (2274, 1053, 2362, 1165), (2455, 1153, 2540, 1263), (2577, 1072, 2661, 1187),
    (2689, 1193, 2775, 1300),
], dtype=np.float64)  # fmt: skip

# Face regions (x1, y1, x2, y2) read off the portraits by eye: forehead to chin, cheek to cheek.
PORTRAIT_FACES = {"newton": (335, 95, 440, 235), "gauss": (365, 200, 650, 560)}


def ious(boxes: np.ndarray, others: np.ndarray) -> np.ndarray:
    """Intersection over union of every box with every other box, (len(boxes), len(others))."""
    top_left = np.maximum(boxes[:, None, :2], others[None, :, :2])
    bottom_right = np.minimum(boxes[:, None, 2:], others[None, :, 2:])
    overlap = np.prod(np.clip(bottom_right - top_left, 0, None), axis=2)
    areas = np.prod(boxes[:, 2:] - boxes[:, :2], axis=1)
    other_areas = np.prod(others[:, 2:] - others[:, :2], axis=1)
    return overlap / (areas[:, None] + other_areas[None, :] - overlap)


def assert_landmarks_in_face_order(face: Face) -> None:
    x1, y1, x2, y2 = face.box
    assert np.all((face.landmarks >= (x1, y1)) & (face.landmarks <= (x2, y2)))
    left_eye, right_eye, nose, left_mouth, right_mouth = face.landmarks
    assert left_eye[0] < right_eye[0] and left_mouth[0] < right_mouth[0]
    assert max(left_eye[1], right_eye[1]) < nose[1] < min(left_mouth[1], right_mouth[1])


class TestTrainedDetector:
    @pytest.mark.parametrize(
        "tiling, tolerance",
        [
            pytest.param("off", 3, id="one pass"),
            # A tile reads a face at four times the whole pass's scale, which moves its box by a few pixels.
            pytest.param("auto", 6, id="tiled"),
        ],
    )
    def test_the_group_photograph_has_its_29_known_faces_in_its_own_pixels(
        self, onnx_detector, photos, tiling, tolerance
    ):
        faces = find_faces(onnx_detector, photos["group"], tiling=tiling)

        assert len(faces) == len(KNOWN_GROUP_FACES)
        boxes = np.stack([face.box for face in faces])
        overlaps = ious(KNOWN_GROUP_FACES, boxes)
        matches = overlaps.argmax(axis=1)
        assert sorted(matches) == list(range(len(faces)))
        np.testing.assert_allclose(boxes[matches], KNOWN_GROUP_FACES, atol=tolerance)
        scores = [face.score for face in faces]
        assert scores == sorted(scores, reverse=True) and min(scores) >= 0.5
        for face in faces:
            assert_landmarks_in_face_order(face)

    @pytest.mark.parametrize("name", PORTRAIT_FACES)
    def test_a_portrait_has_one_face(self, onnx_detector, photos, name):
        faces = find_faces(onnx_detector, photos[name])

        assert len(faces) == 1
        assert ious(faces[0].box[None], np.array([PORTRAIT_FACES[name]], dtype=np.float64))[0, 0] > 0.6
        assert_landmarks_in_face_order(faces[0])

    @pytest.mark.parametrize(
        "factor, resampling",
        [
            pytest.param(2, Image.Resampling.NEAREST, id="twice, read at the pyramid's first level"),
            pytest.param(1.5, Image.Resampling.BICUBIC, id="one and a half times"),
        ],
    )
    def test_letterboxed_and_direct_give_the_same_faces_within_a_pixel(self, onnx_detector, photos, factor, resampling):
        # 640 wide: the detector's own size, so the letterbox only adds black rows below it.
        direct = Image.fromarray(cp.asnumpy(photos["newton"])).resize((640, 360), Image.Resampling.BICUBIC)
        enlarged = direct.resize((round(640 * factor), round(360 * factor)), resampling)

        (face,) = find_faces(onnx_detector, cp.asarray(np.asarray(direct)), tiling="off")
        (large,) = find_faces(onnx_detector, cp.asarray(np.asarray(enlarged)), tiling="off")

        np.testing.assert_allclose(large.box / factor, face.box, atol=1)
        np.testing.assert_allclose(large.landmarks / factor, face.landmarks, atol=1)

    def test_the_tensorrt_detector_finds_the_same_faces(self, onnx_detector, trt_detector, photos, capsys):
        onnx_faces = find_faces(onnx_detector, photos["gauss"])
        trt_faces = find_faces(trt_detector, photos["gauss"])

        assert len(trt_faces) == len(onnx_faces) == 1
        # A TF32 engine moves the trained detector's boxes and landmarks by up to 0.02 network pixels (the
        # TensorRT differential tests' measure); allow 0.1 of them, in this photograph's pixels.
        tolerance = 0.1 * max(photos["gauss"].shape[:2]) / max(onnx_detector.input_size)
        np.testing.assert_allclose(trt_faces[0].box, onnx_faces[0].box, rtol=0, atol=tolerance)
        np.testing.assert_allclose(trt_faces[0].landmarks, onnx_faces[0].landmarks, rtol=0, atol=tolerance)
        assert trt_faces[0].score == pytest.approx(onnx_faces[0].score, abs=1e-2)
        # One image a call: the whole pass, then each tile in turn.
        passes = 1 + len(tiles(photos["gauss"].shape[:2], trt_detector.input_size))
        assert passes > 1
        assert capsys.readouterr().out.count("TrtFaceDetection: Running forward pass...") == passes


def test_the_letterbox_keeps_proportions_and_fills_the_rest_black():
    image = cp.asarray(np.full((300, 600, 3), 200, dtype=np.uint8))

    canvas, scale = letterbox(image, (640, 480))

    assert scale == pytest.approx(640 / 600)
    assert canvas.shape == (480, 640, 3) and canvas.dtype == cp.uint8
    host = cp.asnumpy(canvas)
    # 300 rows become 320.
    np.testing.assert_array_equal(host[:320], 200)
    np.testing.assert_array_equal(host[320:], 0)


@pytest.fixture(scope="module")
def detector() -> OnnxDetector:
    """A generated detector without landmarks: scores follow brightness, and boxes lie one stride from
    their anchor's centre on every side."""
    return OnnxDetector(model_bytes=detector_model(6), device="cpu")


@pytest.fixture(scope="module")
def white_square() -> cp.ndarray:
    image = np.zeros((1280, 1280, 3), dtype=np.uint8)
    image[400:656, 400:656] = 255
    return cp.asarray(image)


class TestCandidates:
    def test_overlapping_candidates_leave_faces_that_overlap_at_most_the_threshold(self, detector, white_square):
        faces = find_faces(detector, white_square, nms_threshold=0.4)
        every_candidate = find_faces(detector, white_square, nms_threshold=1.0)

        assert 1 < len(faces) < len(every_candidate)
        boxes = np.stack([face.box for face in faces])
        overlaps = ious(boxes, boxes)[~np.eye(len(faces), dtype=bool)]
        assert overlaps.max() <= 0.4
        # Mapped back through the letterbox's scale of 0.5: the faces' centres lie on the square.
        centres = (boxes[:, :2] + boxes[:, 2:]) / 2
        assert np.all((centres >= 400 - 32) & (centres <= 656 + 32))
        assert all(face.landmarks is None for face in faces)

    def test_a_threshold_above_every_score_finds_nothing(self, detector, white_square):
        assert find_faces(detector, white_square, threshold=1.5) == []


@pytest.mark.parametrize(
    "boxes, scores, threshold, kept",
    [
        pytest.param(
            [[0, 0, 10, 10], [20, 0, 30, 10], [40, 0, 50, 10]], [0.5, 0.9, 0.7], 0.4, [1, 2, 0], id="apart, by score"
        ),
        pytest.param([[0, 0, 10, 10], [1, 0, 11, 10]], [0.6, 0.9], 0.4, [1], id="overlapping"),
        pytest.param([[0, 0, 10, 10], [5, 0, 15, 10]], [0.9, 0.6], 1 / 3, [0, 1], id="overlap equal to the threshold"),
        pytest.param([[0, 0, 10, 10], [5, 0, 15, 10]], [0.9, 0.6], 0.3, [0], id="overlap above the threshold"),
        pytest.param([[0, 0, 10, 10], [0, 0, 10, 10]], [0.7, 0.7], 0.4, [0], id="equal scores: the earlier"),
        pytest.param(
            [[0, 0, 10, 10], [6, 0, 16, 10], [12, 0, 22, 10]],
            [0.9, 0.8, 0.7],
            0.2,
            [0, 2],
            id="a chain: the middle one goes",
        ),
        pytest.param([[5, 5, 5, 5], [5, 5, 5, 5]], [0.9, 0.8], 0.4, [0, 1], id="empty boxes overlap nothing"),
    ],
)
def test_non_max_suppression_keeps_the_best_of_each_overlap(boxes, scores, threshold, kept):
    result = non_max_suppression(np.array(boxes, dtype=np.float64), np.array(scores), threshold)
    assert result.tolist() == kept


@pytest.mark.parametrize(
    "image, keywords, error, message",
    [
        pytest.param(
            np.zeros((64, 64, 3), np.uint8),
            {},
            TypeError,
            r"image must be a device image \(cupy.ndarray\), not ndarray",
            id="host array",
        ),
        pytest.param(
            cp.zeros((64, 64), cp.uint8), {}, ValueError, r"image must be an HWC image with 3 channels", id="grey"
        ),
        pytest.param(cp.zeros((64, 64, 3), np.int16), {}, TypeError, r"image has dtype int16", id="int16"),
        pytest.param(cp.zeros((0, 64, 3), cp.uint8), {}, ValueError, r"which holds no pixels", id="no rows"),
        pytest.param(
            cp.zeros((64, 64, 3), cp.uint8),
            {"threshold": "0.5"},
            TypeError,
            r"threshold must be a real number",
            id="threshold text",
        ),
        pytest.param(
            cp.zeros((64, 64, 3), cp.uint8),
            {"nms_threshold": 1.5},
            ValueError,
            r"from 0 to 1, not 1.5",
            id="overlap above one",
        ),
    ],
)
def test_bad_input_is_refused_before_the_detector_runs(image, keywords, error, message):
    detector = types.SimpleNamespace(input_size=(640, 640))
    with pytest.raises(error, match=message):
        find_faces(detector, image, **keywords)


@pytest.mark.parametrize(
    "input_size",
    [
        pytest.param((None, None), id="unknown"),
        pytest.param(("W", 640), id="symbolic"),
        pytest.param((0, 640), id="empty"),
    ],
)
def test_a_detector_without_an_input_size_is_refused(input_size):
    detector = types.SimpleNamespace(input_size=input_size)
    with pytest.raises(ValueError, match=r"the detector's input_size must be \(width, height\) in pixels"):
        find_faces(detector, cp.zeros((64, 64, 3), cp.uint8))


def mosaic(photo: cp.ndarray, copies: int, width: int) -> tuple[cp.ndarray, np.ndarray]:
    """`copies` × `copies` copies of `photo`, each `width` pixels wide, and where the group's known faces lie in it."""
    image = Image.fromarray(cp.asnumpy(photo))
    height = round(image.height * width / image.width)
    small = np.asarray(image.resize((width, height), Image.Resampling.LANCZOS))
    tiled = np.tile(small, (copies, copies, 1))
    scale = np.array([width / image.width, height / image.height] * 2)
    known = np.concatenate(
        [
            KNOWN_GROUP_FACES * scale + [column * width, row * height] * 2
            for row in range(copies)
            for column in range(copies)
        ]
    )
    return cp.asarray(tiled), known


def matched(found: list[Face], known: np.ndarray) -> tuple[int, int, int]:
    """Of the faces found: the known faces they match (IoU at least 0.5), the duplicates of a face matched
    already, and those that match none."""
    if not found:
        return 0, 0, 0
    overlaps = ious(np.stack([face.box for face in found]), known)
    best = overlaps.argmax(axis=1)
    hits = overlaps.max(axis=1) >= 0.5
    unique = len(set(best[hits]))
    return unique, int(hits.sum()) - unique, int((~hits).sum())


class TestTiling:
    @pytest.mark.parametrize(
        "copies, width, one_pass_at_most, tiled_at_least",
        [
            # Faces some 20 pixels high in 3000: under 5 in the whole pass's 640.
            pytest.param(4, 750, 0, 440, id="4 x 4 copies, 750 px each"),
            pytest.param(2, 1500, 106, 112, id="2 x 2 copies, 1500 px each"),
        ],
    )
    def test_small_faces_of_a_large_photograph_are_found_in_tiles_once_each(
        self, onnx_detector, photos, copies, width, one_pass_at_most, tiled_at_least
    ):
        image, known = mosaic(photos["group"], copies, width)

        one_pass = matched(find_faces(onnx_detector, image, tiling="off"), known)
        tiled = matched(find_faces(onnx_detector, image), known)

        assert one_pass[0] <= one_pass_at_most
        assert tiled[0] >= tiled_at_least
        # No face twice across the tiles' seams, and nothing found that the whole pass did not find already.
        assert tiled[1] == 0
        assert tiled[2] <= one_pass[2]

    def test_the_tensorrt_detector_reads_the_tiles_in_turn_and_finds_the_same_faces(
        self, onnx_detector, trt_detector, photos, capsys
    ):
        image, known = mosaic(photos["group"], 2, 1500)

        onnx_faces = find_faces(onnx_detector, image)
        trt_faces = find_faces(trt_detector, image)

        assert matched(trt_faces, known) == matched(onnx_faces, known)
        passes = 1 + len(tiles(image.shape[:2], trt_detector.input_size))
        assert capsys.readouterr().out.count("TrtFaceDetection: Running forward pass...") == passes

    @pytest.mark.parametrize(
        "height, width",
        [
            pytest.param(2171, 3000, id="the group photograph"),
            pytest.param(1305, 1024, id="a portrait"),
            pytest.param(10000, 14400, id="144 megapixels"),
            pytest.param(700, 5000, id="a panorama"),
        ],
    )
    def test_the_tiles_cover_the_image_and_overlap_their_neighbours(self, height, width):
        found = tiles((height, width), (640, 640))

        assert found
        covered = np.zeros((height, width), dtype=bool)
        for tile in found:
            covered[tile.y : tile.y + tile.side, tile.x : tile.x + tile.side] = True
            assert tile.inner == (tile.x > 0, tile.y > 0, tile.x + tile.side < width, tile.y + tile.side < height)
        assert covered.all()
        for starts in ({tile.x for tile in found}, {tile.y for tile in found}):
            steps = np.diff(sorted(starts))
            assert np.all(steps <= 0.75 * found[0].side + 1)
        # A tile is read at the network's size: never finer than the image's own pixels, and on a huge image
        # at most eight times finer than the whole pass, so that the tiles stay some tens.
        assert found[0].side >= 640
        assert len(found) <= 100

    @pytest.mark.parametrize(
        "height, width",
        [
            pytest.param(640, 640, id="the network's size"),
            pytest.param(720, 960, id="one and a half times as wide"),
            pytest.param(100, 100, id="smaller"),
        ],
    )
    def test_an_image_the_whole_pass_reads_closely_enough_has_no_tiles(self, height, width):
        assert tiles((height, width), (640, 640)) == []

    def test_an_unknown_tiling_is_refused(self, onnx_detector, photos):
        with pytest.raises(ValueError, match=r"tiling must be one of 'auto', 'off', not 'on'"):
            find_faces(onnx_detector, photos["newton"], tiling="on")
