"""TrtDetector.initialize: the engine, its buffers and bindings, the anchor layout and the printed lines."""

from __future__ import annotations

import shutil

import cupy as cp
import pytest
import tensorrt as trt

import tessaro.detection as detection
from models import detector_model, model_with_inputs, model_with_outputs
from repository import TESTDATA
from tessaro.detection import TrtDetector
from trt_testing import printed_lines, two_devices

INPUT_STD = 0.5019607843137255
SCORE_BOX_KPS_9 = ["score_8", "score_16", "score_32", "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"]
ANCHORS_9 = [12800, 3200, 800]


def test_a_nine_output_engine_is_set_up_and_described(scrfd_like, capsys):
    capsys.readouterr()
    detector = TrtDetector(model_bytes=scrfd_like, device="cuda")

    assert isinstance(detector.logger, trt.ILogger)
    assert isinstance(detector.runtime, trt.Runtime)
    assert isinstance(detector.engine, trt.ICudaEngine)
    assert isinstance(detector.ctx, trt.IExecutionContext)
    assert isinstance(detector.stream, cp.cuda.Stream) and detector.stream.ptr != 0
    assert list(detector.d_inputs) == ["input.1"]
    assert detector.d_inputs["input.1"].shape == (1, 3, 640, 640)
    assert detector.d_inputs["input.1"].dtype == cp.float32
    assert list(detector.d_outputs) == SCORE_BOX_KPS_9
    assert [detector.d_outputs[name].shape for name in SCORE_BOX_KPS_9] == [
        (anchors, columns) for columns in (1, 4, 10) for anchors in ANCHORS_9
    ]
    assert (detector.input_tensor, detector.output_names) == ("input.1", SCORE_BOX_KPS_9)
    assert (detector.fmc, detector._feat_stride_fpn, detector._num_anchors, detector.use_kps) == (
        3,
        [8, 16, 32],
        2,
        True,
    )
    assert detector._anchor_ratio == 1.0
    assert detector.input_size == (640, 640)
    assert (detector.input_buffer, detector.output_buffer) == (None, None)

    output_shapes = [(anchors, columns) for columns in (1, 4, 10) for anchors in ANCHORS_9]
    assert printed_lines(capsys) == [
        f"face detection engine loaded \u2714  tensors: {detector.engine}",
        "Tensor input.1 shape: (1, 3, 640, 640)",
        *(f"Tensor {name} shape: {shape}" for name, shape in zip(SCORE_BOX_KPS_9, output_shapes)),
        "TrtFaceDetection initialized with",
        "    Input names: input.1",
        "    Input shape: (640, 640)",
        f"    Input Mean: 0.5, Input Std: {INPUT_STD}",
        f"    Output names: {SCORE_BOX_KPS_9}",
        f"    Output shapes: {output_shapes}",
        "    Input sizes: (640, 640), anchors: 2, feature strides: [8, 16, 32]",
        "    Using keypoints: True",
        "    Feature map count: 3",
        "    Device: cuda, Device ID: 0",
        "TrtFaceDetection initialized successfully.",
    ]


def test_every_buffer_is_bound_to_its_tensor(scrfd_like):
    detector = TrtDetector(model_bytes=scrfd_like)

    buffers = {**detector.d_inputs, **detector.d_outputs}
    assert {name: detector.ctx.get_tensor_address(name) for name in buffers} == {
        name: buffer.data.ptr for name, buffer in buffers.items()
    }


LAYOUTS = {
    6: (3, [8, 16, 32], 2, False),
    10: (5, [8, 16, 32, 64, 128], 1, False),
    15: (5, [8, 16, 32, 64, 128], 1, True),
}


@pytest.mark.parametrize("outputs", list(LAYOUTS), ids=[f"{count} outputs" for count in LAYOUTS])
def test_the_anchor_layout_follows_the_output_count(engine_cache, outputs):
    detector = TrtDetector(
        model_bytes=engine_cache.engine(detector_model(outputs, height=128, width=128), (1, 3, 128, 128))
    )

    assert (detector.fmc, detector._feat_stride_fpn, detector._num_anchors, detector.use_kps) == LAYOUTS[outputs]
    assert len(detector.output_names) == len(detector.d_outputs) == outputs


def test_an_unknown_output_count_keeps_the_strides_and_resets_the_rest(scrfd_like, engine_cache):
    detector = TrtDetector(model_bytes=scrfd_like)
    strides = detector._feat_stride_fpn

    detector.initialize(
        engine_cache.engine(model_with_outputs(12, input_shape=(1, 3, 64, 64)), (1, 3, 64, 64)), "cuda", "0"
    )

    assert (detector.fmc, detector._num_anchors, detector.use_kps) == (3, 1, False)
    assert detector._feat_stride_fpn is strides
    assert detector.output_names == [f"output_{index}" for index in range(12)]


def test_an_unknown_output_count_on_a_new_detector_fails_when_printing_the_strides(engine_cache, capsys):
    engine = engine_cache.engine(model_with_outputs(12, input_shape=(1, 3, 64, 64)), (1, 3, 64, 64))
    capsys.readouterr()

    with pytest.raises(AttributeError, match="_feat_stride_fpn"):
        TrtDetector(model_bytes=engine)

    lines = printed_lines(capsys)
    assert lines[-1] == f"    Output shapes: {[(1, 3, 64, 64)] * 12}"
    assert lines[-6] == "TrtFaceDetection initialized with"


@pytest.mark.parametrize(
    "model, shape, input_buffer, input_size",
    [
        pytest.param(
            detector_model(9, height=64, width=64, symbolic_input=True),
            (1, 3, 64, 64),
            (1, 3, 1, 1),
            (1, 1),
            id="open batch, height and width",
        ),
        pytest.param(
            model_with_inputs({"input.1": ["N", 3, 64, 64]}), (1, 3, 64, 64), (1, 3, 64, 64), (64, 64), id="open batch"
        ),
        pytest.param(
            model_with_inputs({"audio": [1, 8, 8], "image": [1, 3, 64, 64]}),
            (1, 3, 64, 64),
            (1, 8, 8),
            (640, 640),
            id="three-dimensional first input",
        ),
    ],
)
def test_open_dimensions_are_taken_as_one(engine_cache, capsys, model, shape, input_buffer, input_size):
    engine = engine_cache.engine(model, shape)
    capsys.readouterr()

    detector = TrtDetector(model_bytes=engine)

    first = next(iter(detector.d_inputs))
    assert detector.input_tensor == first
    assert detector.d_inputs[first].shape == input_buffer
    assert detector.input_size == input_size
    assert f"Tensor {first} shape: {input_buffer}" in printed_lines(capsys)


def test_two_inputs_both_get_bound_buffers_and_the_first_is_the_input_tensor(engine_cache):
    engine = engine_cache.engine(model_with_inputs({"image": [1, 3, 64, 64], "extra": [1, 4]}), (1, 3, 64, 64))

    detector = TrtDetector(model_bytes=engine)

    assert detector.input_tensor == "image"
    assert {name: buffer.shape for name, buffer in detector.d_inputs.items()} == {
        "image": (1, 3, 64, 64),
        "extra": (1, 4),
    }
    for name, buffer in detector.d_inputs.items():
        assert detector.ctx.get_tensor_address(name) == buffer.data.ptr


@two_devices
def test_the_objects_device_places_the_engine_while_the_argument_is_only_printed(scrfd_like, capsys):
    detector = TrtDetector(model_bytes=scrfd_like, device="cuda:1")
    assert detector.device_id == "1"
    capsys.readouterr()

    detector.initialize(scrfd_like, "cuda", "0")

    assert cp.cuda.runtime.getDevice() == 0
    assert detector.stream.device_id == 1
    assert {buffer.device.id for buffer in [*detector.d_inputs.values(), *detector.d_outputs.values()]} == {1}
    assert "    Device: cuda, Device ID: 0" in printed_lines(capsys)
    image = cp.zeros((640, 640, 3), cp.uint8)
    with cp.cuda.Device(1):
        scores = detector.forward(image, 0.5)[0]
    assert [part.device.id for part in scores] == [1, 1, 1]


def test_a_device_cupy_refuses_fails_before_anything_is_set_or_printed(scrfd_like, capsys):
    detector = TrtDetector.__new__(TrtDetector)
    detector.device_id = "7"

    with pytest.raises(cp.cuda.runtime.CUDARuntimeError):
        detector.initialize(scrfd_like, "cuda", "7")

    assert vars(detector) == {"device_id": "7"}
    assert printed_lines(capsys) == []


def test_initializing_again_replaces_the_engine_and_every_buffer(scrfd_like, engine_cache):
    detector = TrtDetector(model_bytes=scrfd_like)
    first = (detector.engine, detector.ctx, detector.stream, detector.d_inputs, detector.d_outputs)

    detector.initialize(engine_cache.engine(detector_model(6, height=64, width=64), (1, 3, 64, 64)), "cuda", "0")

    second = (detector.engine, detector.ctx, detector.stream, detector.d_inputs, detector.d_outputs)
    assert all(before is not after for before, after in zip(first, second))
    assert len(detector.d_outputs) == 6 and detector.input_size == (64, 64)


def test_the_logger_comes_from_the_tensorrt_module_in_use(scrfd_like, monkeypatch):
    made_from = []
    real_runtime = trt.Runtime

    class RecordingRuntime:
        def __new__(cls, logger):
            made_from.append(logger)
            return real_runtime(logger)

    monkeypatch.setattr(detection, "trt", _TensorRtWith(Runtime=RecordingRuntime))
    detector = TrtDetector(model_bytes=scrfd_like)

    assert made_from == [detector.logger]
    assert isinstance(detector.logger, trt.ILogger)
    assert detector.logger.min_severity == trt.ILogger.WARNING


class _TensorRtWith:
    """The TensorRT module with some of its names replaced."""

    def __init__(self, **replaced) -> None:
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(trt, name)


def test_a_built_engine_of_the_real_model_loads_from_a_copy(tmp_path, capsys):
    model = TESTDATA / "scrfd.onnx"
    if not model.is_file():
        pytest.skip(f"the trained face detector is not at {model}")
    copy = tmp_path / "scrfd.onnx"
    shutil.copyfile(model, copy)

    detector = TrtDetector(model_path=str(copy))
    again = TrtDetector(model_path=str(tmp_path / "scrfd.trt"))

    assert detector.model_path == again.model_path == str(tmp_path / "scrfd.trt")
    assert detector.output_names == again.output_names == SCORE_BOX_KPS_9
    assert [detector.d_outputs[name].shape for name in SCORE_BOX_KPS_9] == [
        (1, anchors, columns) for columns in (1, 4, 10) for anchors in ANCHORS_9
    ]
    assert sum("Building a TensorRT engine" in line for line in capsys.readouterr().out.splitlines()) == 1
