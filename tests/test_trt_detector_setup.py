"""TrtDetector.initialize: the engine, its buffers and bindings, the anchor layout and the printed lines."""

from __future__ import annotations

import shutil
import types
from pathlib import Path

import cupy as cp
import pytest
import tensorrt as trt

import lumigrid
import tessaro.detection as detection
import tessaro.swap as swap
from engines import engine_cache, two_devices  # noqa: F401
from gpu_libraries import use_standins_where_needed
from models import detector_model, model_with_inputs, model_with_outputs, swapper_model
from tessaro.detection import TrtDetector
from tessaro.swap import TrtSwapper

INPUT_STD = 0.5019607843137255
SCORE_BOX_KPS_9 = ["score_8", "score_16", "score_32", "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"]
ANCHORS_9 = [12800, 3200, 800]


def printed_lines(capsys) -> list[str]:
    """What our code printed; TensorRT's own log lines are left out."""
    return [line for line in capsys.readouterr().out.splitlines() if "] [TRT] [" not in line]


@pytest.fixture(scope="module")
def scrfd_like(engine_cache):  # noqa: F811
    return engine_cache.engine(detector_model(9), (1, 3, 640, 640))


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
        (anchors, columns) for columns in (1, 4, 10) for anchors in ANCHORS_9]
    assert (detector.input_tensor, detector.output_names) == ("input.1", SCORE_BOX_KPS_9)
    assert (detector.fmc, detector._feat_stride_fpn, detector._num_anchors, detector.use_kps) == (
        3, [8, 16, 32], 2, True)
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
        name: buffer.data.ptr for name, buffer in buffers.items()}


LAYOUTS = {
    6: (3, [8, 16, 32], 2, False),
    10: (5, [8, 16, 32, 64, 128], 1, False),
    15: (5, [8, 16, 32, 64, 128], 1, True),
}


@pytest.mark.parametrize("outputs", list(LAYOUTS), ids=[f"{count} outputs" for count in LAYOUTS])
def test_the_anchor_layout_follows_the_output_count(engine_cache, outputs):  # noqa: F811
    detector = TrtDetector(model_bytes=engine_cache.engine(detector_model(outputs, height=128, width=128),
                                                           (1, 3, 128, 128)))

    assert (detector.fmc, detector._feat_stride_fpn, detector._num_anchors, detector.use_kps) == LAYOUTS[outputs]
    assert len(detector.output_names) == len(detector.d_outputs) == outputs


def test_an_unknown_output_count_keeps_the_strides_and_resets_the_rest(scrfd_like, engine_cache):  # noqa: F811
    detector = TrtDetector(model_bytes=scrfd_like)
    strides = detector._feat_stride_fpn

    detector.initialize(engine_cache.engine(model_with_outputs(12, input_shape=(1, 3, 64, 64)), (1, 3, 64, 64)),
                        "cuda", "0")

    assert (detector.fmc, detector._num_anchors, detector.use_kps) == (3, 1, False)
    assert detector._feat_stride_fpn is strides
    assert detector.output_names == [f"output_{index}" for index in range(12)]


def test_an_unknown_output_count_on_a_new_detector_fails_when_printing_the_strides(engine_cache, capsys):  # noqa: F811
    engine = engine_cache.engine(model_with_outputs(12, input_shape=(1, 3, 64, 64)), (1, 3, 64, 64))
    capsys.readouterr()

    with pytest.raises(AttributeError, match="_feat_stride_fpn"):
        TrtDetector(model_bytes=engine)

    lines = printed_lines(capsys)
    assert lines[-1] == f"    Output shapes: {[(1, 3, 64, 64)] * 12}"
    assert lines[-6] == "TrtFaceDetection initialized with"


@pytest.mark.parametrize("model, shape, input_buffer, input_size", [
    (detector_model(9, height=64, width=64, symbolic_input=True), (1, 3, 64, 64), (1, 3, 1, 1), (1, 1)),
    (model_with_inputs({"input.1": ["N", 3, 64, 64]}), (1, 3, 64, 64), (1, 3, 64, 64), (64, 64)),
    (model_with_inputs({"audio": [1, 8, 8], "image": [1, 3, 64, 64]}), (1, 3, 64, 64), (1, 8, 8), (640, 640)),
], ids=["open batch, height and width", "open batch", "three-dimensional first input"])
def test_open_dimensions_are_taken_as_one(engine_cache, capsys, model, shape, input_buffer, input_size):  # noqa: F811
    engine = engine_cache.engine(model, shape)
    capsys.readouterr()

    detector = TrtDetector(model_bytes=engine)

    first = next(iter(detector.d_inputs))
    assert detector.input_tensor == first
    assert detector.d_inputs[first].shape == input_buffer
    assert detector.input_size == input_size
    assert f"Tensor {first} shape: {input_buffer}" in printed_lines(capsys)


def test_two_inputs_both_get_bound_buffers_and_the_first_is_the_input_tensor(engine_cache):  # noqa: F811
    engine = engine_cache.engine(model_with_inputs({"image": [1, 3, 64, 64], "extra": [1, 4]}), (1, 3, 64, 64))

    detector = TrtDetector(model_bytes=engine)

    assert detector.input_tensor == "image"
    assert {name: buffer.shape for name, buffer in detector.d_inputs.items()} == {"image": (1, 3, 64, 64),
                                                                                  "extra": (1, 4)}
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


def test_initializing_again_replaces_the_engine_and_every_buffer(scrfd_like, engine_cache):  # noqa: F811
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


def engine_file(folder: Path, content: bytes, name: str = "broken.trt") -> Path:
    path = folder / name
    path.write_bytes(content)
    return path


STANDIN_TENSORRT = "tensorrt" in use_standins_where_needed()
standin_only = pytest.mark.skipif(not STANDIN_TENSORRT, reason="the stand-in's engine format names its version")


# The reasons are those the stand-in logs; TensorRT's own words differ.
@pytest.mark.parametrize("make_content, reason", [
    (lambda engine: b"", "empty"),
    (lambda engine: b"\x7fELF not an engine at all" * 10, "Magic tag does not match"),
    (lambda engine: engine[: len(engine) // 2], "incomplete"),
    pytest.param(lambda engine: engine.replace(trt.__version__.encode(), b"10.13.0.35", 1),
                 f"Current Version: {trt.__version__}, Serialized Engine Version: 10.13.0.35", marks=standin_only),
], ids=["empty", "garbage", "cut short", "another version"])
def test_an_engine_file_tensorrt_cannot_load_is_named_with_the_reason_and_the_remedy(tmp_path, scrfd_like,
                                                                                     capsys, make_content, reason):
    path = engine_file(tmp_path, make_content(scrfd_like))
    (tmp_path / "broken.onnx").write_bytes(detector_model(9))
    capsys.readouterr()

    with pytest.raises(RuntimeError) as raised:
        TrtDetector(model_path=str(path))

    message = str(raised.value)
    assert message.startswith(f"TensorRT cannot load the engine file {str(path)!r}: TensorRT logged: [E] ")
    assert reason in message or not STANDIN_TENSORRT
    assert message.endswith(". The file may come from another TensorRT version or GPU, or be incomplete; delete "
                            "it and it will be rebuilt from the ONNX model beside it.")
    assert printed_lines(capsys) == []
    assert path.read_bytes() == make_content(scrfd_like)


@pytest.mark.parametrize("cls", [TrtDetector, TrtSwapper], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("name, advice", [
    ("broken.trt", "There is no ONNX model to rebuild it from at {onnx!r}: it must be rebuilt from its ONNX model "
                   "(put the model there and delete the file, and it will be rebuilt)."),
    ("broken.engine", "There is no ONNX model to rebuild it from: only an engine file ending in .trt is rebuilt, "
                      "from the .onnx model of the same name beside it; it must be rebuilt from its ONNX model."),
], ids=["no ONNX model beside it", "no .trt extension"])
def test_an_engine_file_without_an_onnx_model_to_rebuild_it_from_says_so(tmp_path, capsys, cls, name, advice):
    path = engine_file(tmp_path, b"not an engine", name)

    with pytest.raises(RuntimeError) as raised:
        cls(model_path=str(path))

    message = str(raised.value)
    assert message.startswith(f"TensorRT cannot load the engine file {str(path)!r}: TensorRT logged: [E] ")
    assert message.endswith(". The file may come from another TensorRT version or GPU, or be incomplete. "
                            + advice.format(onnx=str(tmp_path / "broken.onnx")))
    assert [file.name for file in tmp_path.iterdir()] == [name]


def test_engine_bytes_tensorrt_cannot_load_are_called_the_bytes_given(capsys):
    with pytest.raises(RuntimeError) as raised:
        TrtDetector(model_bytes=b"not an engine")

    assert str(raised.value).startswith("TensorRT cannot load the engine bytes given: TensorRT logged: [E] ")
    assert printed_lines(capsys) == []


def test_bytes_handed_to_initialize_directly_are_the_bytes_given_even_after_a_file(tmp_path, scrfd_like):
    path = engine_file(tmp_path, scrfd_like)
    detector = TrtDetector(model_path=str(path))

    with pytest.raises(RuntimeError, match="^TensorRT cannot load the engine bytes given: "):
        detector.initialize(b"garbage", "cuda", "0")


def test_a_built_engine_of_the_real_model_loads_from_a_copy(tmp_path, capsys):
    model = Path(__file__).resolve().parent.parent.parent / "shared" / "testdata" / "scrfd.onnx"
    if not model.is_file():
        pytest.skip(f"the trained face detector is not at {model}")
    copy = tmp_path / "scrfd.onnx"
    shutil.copyfile(model, copy)

    detector = TrtDetector(model_path=str(copy))
    again = TrtDetector(model_path=str(tmp_path / "scrfd.trt"))

    assert detector.model_path == again.model_path == str(tmp_path / "scrfd.trt")
    assert detector.output_names == again.output_names == SCORE_BOX_KPS_9
    assert [detector.d_outputs[name].shape for name in SCORE_BOX_KPS_9] == [
        (1, anchors, columns) for columns in (1, 4, 10) for anchors in ANCHORS_9]
    assert sum("Building a TensorRT engine" in line for line in capsys.readouterr().out.splitlines()) == 1


# What both TensorRT classes share with the detector's set-up: the device an engine is built on, and what TensorRT
# can hand back that no set-up can use.


class _HelperWith(_TensorRtWith):
    """The helper package with some of its functions replaced."""

    def __getattr__(self, name):
        return getattr(lumigrid, name)


@two_devices
@pytest.mark.parametrize("cls, module, model", [
    (TrtDetector, detection, detector_model(9)),
    (TrtSwapper, swap, swapper_model()),
], ids=["TrtDetector", "TrtSwapper"])
def test_an_engine_is_built_on_the_objects_device(tmp_path, monkeypatch, capsys, cls, module, model):
    built_on = []
    build = lumigrid.onnx_to_trt_fixed_shape
    monkeypatch.setattr(module, "px", _HelperWith(onnx_to_trt_fixed_shape=lambda *args, **kwargs: (
        built_on.append(cp.cuda.runtime.getDevice()), build(*args, **kwargs))))
    onnx_path = tmp_path / "m.onnx"
    onnx_path.write_bytes(model)

    made = cls(model_path=str(onnx_path), device="cuda:1")

    assert built_on == [1]
    assert cp.cuda.runtime.getDevice() == 0
    assert made.stream.device_id == 1


class _EngineWith:
    """A loaded engine with some of its methods replaced; the replacements get the engine and the runtime's logger."""

    def __init__(self, engine, logger, replaced: dict) -> None:
        self._engine, self._logger, self._replaced = engine, logger, replaced

    def __getitem__(self, index):
        return self._engine[index]

    def __getattr__(self, name):
        if name in self._replaced:
            return lambda *args: self._replaced[name](self._engine, self._logger, *args)
        return getattr(self._engine, name)


def tensorrt_runtime_whose_engines(real_runtime, **replaced):
    """TensorRT's Runtime, its engines' methods `replaced`."""

    def runtime(logger):
        loaded = real_runtime(logger)
        return types.SimpleNamespace(deserialize_cuda_engine=lambda serialized: _EngineWith(
            loaded.deserialize_cuda_engine(serialized), logger, replaced))

    return runtime


def no_context_for_want_of_memory(engine, logger):
    logger.log(trt.ILogger.ERROR, "Error Code 2: OutOfMemory (Requested size was 4096 bytes.)")
    return None


@pytest.fixture(scope="module")
def swap_engine(engine_cache):  # noqa: F811
    return engine_cache.engine(swapper_model(), (1, 3, 128, 128))


@pytest.mark.parametrize("cls, engine", [(TrtDetector, "scrfd_like"), (TrtSwapper, "swap_engine")],
                         ids=["TrtDetector", "TrtSwapper"])
def test_an_engine_that_makes_no_execution_context_is_refused_with_what_tensorrt_logged(request, monkeypatch,
                                                                                        capsys, cls, engine):
    engine_bytes = request.getfixturevalue(engine)
    monkeypatch.setattr(trt, "Runtime", tensorrt_runtime_whose_engines(
        trt.Runtime, create_execution_context=no_context_for_want_of_memory))
    made = cls.__new__(cls)
    made.device_id = "0"
    capsys.readouterr()

    with pytest.raises(RuntimeError) as raised:
        made.initialize(engine_bytes, "cuda", "0")

    assert str(raised.value) == (
        "TensorRT could not create an execution context for the engine (create_execution_context returned None, as "
        "it does when the device lacks the memory for one): TensorRT logged: [E] Error Code 2: OutOfMemory "
        "(Requested size was 4096 bytes.)")
    assert printed_lines(capsys) == []
    assert "engine" in vars(made) and "ctx" not in vars(made)


@pytest.mark.parametrize("cls, engine, tensor", [(TrtDetector, "scrfd_like", "bbox_16"),
                                                 (TrtSwapper, "swap_engine", "output")],
                         ids=["TrtDetector", "TrtSwapper"])
def test_a_tensor_of_a_type_numpy_lacks_is_named_with_its_tensorrt_type(request, monkeypatch, cls, engine, tensor):
    engine_bytes = request.getfixturevalue(engine)

    def tensor_dtype(engine, logger, name):
        return trt.DataType.BF16 if name == tensor else engine.get_tensor_dtype(name)

    monkeypatch.setattr(trt, "Runtime", tensorrt_runtime_whose_engines(trt.Runtime, get_tensor_dtype=tensor_dtype))

    with pytest.raises(TypeError) as raised:
        cls(model_bytes=engine_bytes)

    assert str(raised.value) == (
        f"The engine's tensor {tensor!r} has the TensorRT type DataType.BF16, which NumPy and CuPy have no element "
        "type for: build the engine from a model whose inputs and outputs are of float32, float16, int8, int32, "
        "int64, bool or uint8")
    assert isinstance(raised.value.__cause__, TypeError)
