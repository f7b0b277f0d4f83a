"""OnnxDetector.initialize: the anchor layout, the recorded configuration and the printed block."""

from __future__ import annotations

import cupy as cp
import pytest

from models import DETECTOR_LAYOUTS, detector_model, model_with_outputs
from tessaro.detection import OnnxDetector

INPUT_STD = 0.5019607843137255
SCORE_BOX_KPS_9 = ["score_8", "score_16", "score_32", "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"]


def small_detector(num_outputs: int = 9) -> OnnxDetector:
    # The coarsest of five strides (128) needs an input of 128 pixels for one grid cell.
    side = 64 if num_outputs in (6, 9) else 128
    return OnnxDetector(model_bytes=detector_model(num_outputs, height=side, width=side), device="cpu")


LAYOUT_CASES = {
    6: (3, [8, 16, 32], 2, False),
    9: (3, [8, 16, 32], 2, True),
    10: (5, [8, 16, 32, 64, 128], 1, False),
    15: (5, [8, 16, 32, 64, 128], 1, True),
}


@pytest.mark.parametrize("num_outputs", list(LAYOUT_CASES), ids=[f"{count} outputs" for count in LAYOUT_CASES])
def test_the_anchor_layout_follows_the_output_count(num_outputs):
    detector = small_detector(num_outputs)
    fmc, strides, anchors, use_kps = LAYOUT_CASES[num_outputs]

    assert (detector.fmc, detector._feat_stride_fpn, detector._num_anchors, detector.use_kps) == (
        fmc,
        strides,
        anchors,
        use_kps,
    )
    assert type(detector._feat_stride_fpn) is list
    assert type(detector._anchor_ratio) is float and detector._anchor_ratio == 1.0
    assert type(detector.output_names) is list
    assert detector.output_names == [output.name for output in detector.session.get_outputs()]
    assert (detector.input_name, detector.input_mean, detector.input_std) == ("input.1", 0.5, INPUT_STD)


@pytest.mark.parametrize(
    "earlier_outputs",
    [
        pytest.param(9, id="after 3 strides"),
        pytest.param(10, id="after 5 strides"),
    ],
)
def test_another_output_count_keeps_the_earlier_strides_and_resets_the_rest(earlier_outputs):
    detector = small_detector(earlier_outputs)
    fmc, strides = detector.fmc, detector._feat_stride_fpn

    detector.initialize(model_with_outputs(12, input_shape=(1, 3, 64, 64)), "cpu")

    assert detector.fmc == fmc
    assert detector._feat_stride_fpn is strides
    assert (detector._num_anchors, detector.use_kps) == (1, False)
    assert detector.output_names == [f"output_{index}" for index in range(12)]


def twelve_output_block_start() -> list[str]:
    return [
        "Face detection model initialized with",
        "    Input names: ['input.1']",
        "    Input shapes: [[1, 3, 64, 64]]",
        f"    Input Mean: 0.5, Input Std: {INPUT_STD}",
        f"    Output names: {[f'output_{index}' for index in range(12)]}",
        f"    Output shapes: {[[1, 3, 64, 64]] * 12}",
        "",
        "    Input sizes: (64, 64), anchors: 1, feature strides: [8, 16, 32]",
        "    Using keypoints: False",
    ]


def test_another_output_count_on_a_new_detector_fails_when_printing_the_strides(capsys):
    with pytest.raises(AttributeError, match="_feat_stride_fpn"):
        OnnxDetector(model_bytes=model_with_outputs(12, input_shape=(1, 3, 64, 64)), device="cpu")

    assert capsys.readouterr().out.splitlines() == twelve_output_block_start()[:7]


@pytest.mark.parametrize(
    "missing, lines_printed",
    [
        pytest.param("_feat_stride_fpn", 7, id="no strides"),
        pytest.param("fmc", 9, id="no feature map count"),
    ],
)
def test_a_missing_layout_value_fails_at_its_line_after_the_lines_before(capsys, missing, lines_printed):
    detector = small_detector(9)
    delattr(detector, missing)
    capsys.readouterr()

    with pytest.raises(AttributeError, match=missing):
        detector.initialize(model_with_outputs(12, input_shape=(1, 3, 64, 64)), "cpu")

    assert capsys.readouterr().out.splitlines() == twelve_output_block_start()[:lines_printed]
    assert len(detector.session.get_outputs()) == 12
    assert len(detector.output_names) == 12


def test_the_printed_block_for_a_cpu_detector(capsys):
    small_detector(9)

    assert capsys.readouterr().out.splitlines() == [
        "Face detection model initialized with",
        "    Input names: ['input.1']",
        "    Input shapes: [[1, 3, 64, 64]]",
        "    Input Mean: 0.5, Input Std: 0.5019607843137255",
        f"    Output names: {SCORE_BOX_KPS_9}",
        "    Output shapes: [[128, 1], [32, 1], [8, 1], [128, 4], [32, 4], [8, 4], [128, 10], [32, 10], [8, 10]]",
        "",
        "    Input sizes: (64, 64), anchors: 2, feature strides: [8, 16, 32]",
        "    Using keypoints: True",
        "    Feature map count: 3",
        "    Device: cpu, Device ID: 0",
        "    Providers: ['CPUExecutionProvider']",
        "OnnxFaceDetection initialized successfully.",
    ]


def test_the_printed_block_for_a_cuda_detector_with_a_wide_input(capsys):
    detector = OnnxDetector(model_bytes=detector_model(10, height=128, width=256), device="cuda")

    assert capsys.readouterr().out.splitlines() == [
        "Face detection model initialized with",
        "    Input names: ['input.1']",
        "    Input shapes: [[1, 3, 128, 256]]",
        "    Input Mean: 0.5, Input Std: 0.5019607843137255",
        "    Output names: ['score_8', 'score_16', 'score_32', 'score_64', 'score_128', "
        "'bbox_8', 'bbox_16', 'bbox_32', 'bbox_64', 'bbox_128']",
        "    Output shapes: [[512, 1], [128, 1], [32, 1], [8, 1], [2, 1], [512, 4], [128, 4], [32, 4], [8, 4], [2, 4]]",
        "",
        "    Input sizes: (256, 128), anchors: 1, feature strides: [8, 16, 32, 64, 128]",
        "    Using keypoints: False",
        "    Feature map count: 5",
        "    Device: cuda, Device ID: 0",
        f"    Providers: {detector.session.get_providers()}",
        "OnnxFaceDetection initialized successfully.",
    ]


def test_the_printed_block_for_a_symbolic_input_shows_the_size_the_detector_keeps(capsys):
    OnnxDetector(model_bytes=detector_model(6, symbolic_input=True), device="cpu")

    printed = capsys.readouterr().out.splitlines()
    assert printed[2] == "    Input shapes: [['N', 3, 'H', 'W']]"
    assert printed[5] == (
        "    Output shapes: [['anchors_8', 1], ['anchors_16', 1], ['anchors_32', 1], "
        "['anchors_8', 4], ['anchors_16', 4], ['anchors_32', 4]]"
    )
    assert printed[7] == "    Input sizes: (640, 640), anchors: 2, feature strides: [8, 16, 32]"


@pytest.mark.parametrize(
    "input_shape, input_size",
    [
        pytest.param((1, 3, 640, 480), (480, 640), id="640 high, 480 wide"),
        pytest.param((1, 3, None, None), (None, None), id="unknown sizes"),
        pytest.param(("N", 3, "H", "W"), (80, 48), id="symbolic sizes"),
        pytest.param((1, 3, "H", 480), (80, 48), id="symbolic height"),
        pytest.param((1, 3, 480, "W"), ("W", 480), id="symbolic width only"),
    ],
)
def test_input_size_is_width_then_height_unless_the_height_is_symbolic(input_shape, input_size):
    detector = OnnxDetector(model_bytes=model_with_outputs(9, input_shape=(1, 3, 48, 80)), device="cpu")

    detector.initialize(model_with_outputs(9, input_shape=input_shape), "cpu")

    assert type(detector.input_size) is tuple
    assert detector.input_size == input_size
    assert detector.input_shape == list(input_shape)


@pytest.mark.parametrize(
    "input_shape",
    [
        pytest.param((1, 3), id="two entries"),
        pytest.param((), id="scalar input"),
    ],
)
def test_an_input_shape_without_a_height_raises_index_error_after_the_session_is_kept(capsys, input_shape):
    detector = OnnxDetector(model_bytes=model_with_outputs(9, input_shape=(1, 3, 48, 80)), device="cpu")
    capsys.readouterr()

    with pytest.raises(IndexError):
        detector.initialize(model_with_outputs(9, input_shape=input_shape), "cpu")

    assert detector.session.get_inputs()[0].shape == list(input_shape)
    assert detector.input_shape == [1, 3, 48, 80]
    assert capsys.readouterr().out == ""


CONFIGURATION = [
    "input_size",
    "input_shape",
    "input_name",
    "output_names",
    "input_mean",
    "input_std",
    "use_kps",
    "_anchor_ratio",
    "_num_anchors",
    "fmc",
    "_feat_stride_fpn",
]


@pytest.mark.parametrize(
    "first, second",
    [
        pytest.param(9, 10, id="9 then 10 outputs"),
        pytest.param(10, 9, id="10 then 9 outputs"),
    ],
)
def test_initialize_again_replaces_the_session_and_every_setting(first, second):
    detector = OnnxDetector(model_bytes=detector_model(first, height=128, width=128), device="cpu")
    first_session = detector.session
    second_model = detector_model(second, height=128, width=256)

    detector.initialize(second_model, "cpu")

    fresh = OnnxDetector(model_bytes=second_model, device="cpu")
    assert detector.session is not first_session
    assert {name: getattr(detector, name) for name in CONFIGURATION} == {
        name: getattr(fresh, name) for name in CONFIGURATION
    }
    scores, _, _ = detector.forward(cp.zeros((128, 256, 3), dtype=cp.uint8), 0.0)
    assert len(scores) == len(DETECTOR_LAYOUTS[second][0])
