"""What the set-ups of both TensorRT classes share: engine files and bytes that TensorRT cannot load, named with
where they came from and the remedy; the device an engine is built on; what TensorRT can hand back that no set-up
can use."""

from __future__ import annotations

import types
from pathlib import Path

import cupy as cp
import pytest
import tensorrt as trt

import lumigrid
import tessaro.detection as detection
import tessaro.swap as swap
from gpu_libraries import use_standins_where_needed
from models import detector_model, swapper_model
from tessaro.detection import TrtDetector
from tessaro.swap import TrtSwapper
from trt_testing import printed_lines, two_devices


def engine_file(folder: Path, content: bytes, name: str = "broken.trt") -> Path:
    path = folder / name
    path.write_bytes(content)
    return path


STANDIN_TENSORRT = "tensorrt" in use_standins_where_needed()
standin_only = pytest.mark.skipif(not STANDIN_TENSORRT, reason="the stand-in's engine format names its version")


# The reasons are those the stand-in logs; TensorRT's own words differ.
@pytest.mark.parametrize(
    "make_content, reason",
    [
        pytest.param(lambda engine: b"", "empty", id="empty"),
        pytest.param(lambda engine: b"\x7fELF not an engine at all" * 10, "Magic tag does not match", id="garbage"),
        pytest.param(lambda engine: engine[: len(engine) // 2], "incomplete", id="cut short"),
        pytest.param(
            lambda engine: engine.replace(trt.__version__.encode(), b"10.13.0.35", 1),
            f"Current Version: {trt.__version__}, Serialized Engine Version: 10.13.0.35",
            marks=standin_only,
            id="another version",
        ),
    ],
)
def test_an_engine_file_tensorrt_cannot_load_is_named_with_the_reason_and_the_remedy(
    tmp_path, scrfd_like, capsys, make_content, reason
):
    path = engine_file(tmp_path, make_content(scrfd_like))
    (tmp_path / "broken.onnx").write_bytes(detector_model(9))
    capsys.readouterr()

    with pytest.raises(RuntimeError) as raised:
        TrtDetector(model_path=str(path))

    message = str(raised.value)
    assert message.startswith(f"TensorRT cannot load the engine file {str(path)!r}: TensorRT logged: [E] ")
    assert reason in message or not STANDIN_TENSORRT
    assert message.endswith(
        ". The file may come from another TensorRT version or GPU, or be incomplete; delete "
        "it and it will be rebuilt from the ONNX model beside it."
    )
    assert printed_lines(capsys) == []
    assert path.read_bytes() == make_content(scrfd_like)


@pytest.mark.parametrize("cls", [TrtDetector, TrtSwapper], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize(
    "name, advice",
    [
        pytest.param(
            "broken.trt",
            "There is no ONNX model to rebuild it from at {onnx!r}: it must be rebuilt from its ONNX model "
            "(put the model there and delete the file, and it will be rebuilt).",
            id="no ONNX model beside it",
        ),
        pytest.param(
            "broken.engine",
            "There is no ONNX model to rebuild it from: only an engine file ending in .trt is rebuilt, "
            "from the .onnx model of the same name beside it; it must be rebuilt from its ONNX model.",
            id="no .trt extension",
        ),
    ],
)
def test_an_engine_file_without_an_onnx_model_to_rebuild_it_from_says_so(tmp_path, capsys, cls, name, advice):
    path = engine_file(tmp_path, b"not an engine", name)

    with pytest.raises(RuntimeError) as raised:
        cls(model_path=str(path))

    message = str(raised.value)
    assert message.startswith(f"TensorRT cannot load the engine file {str(path)!r}: TensorRT logged: [E] ")
    assert message.endswith(
        ". The file may come from another TensorRT version or GPU, or be incomplete. "
        + advice.format(onnx=str(tmp_path / "broken.onnx"))
    )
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


# The device an engine is built on, and what TensorRT can hand back that no set-up can use.


class _HelperWith:
    """The helper package with some of its functions replaced."""

    def __init__(self, **replaced) -> None:
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(lumigrid, name)


@two_devices
@pytest.mark.parametrize(
    "cls, module, model",
    [
        pytest.param(TrtDetector, detection, detector_model(9), id="TrtDetector"),
        pytest.param(TrtSwapper, swap, swapper_model(), id="TrtSwapper"),
    ],
)
def test_an_engine_is_built_on_the_objects_device(tmp_path, monkeypatch, capsys, cls, module, model):
    built_on = []
    build = lumigrid.onnx_to_trt_fixed_shape
    monkeypatch.setattr(
        module,
        "px",
        _HelperWith(
            onnx_to_trt_fixed_shape=lambda *args, **kwargs: (
                built_on.append(cp.cuda.runtime.getDevice()),
                build(*args, **kwargs),
            )
        ),
    )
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
        return types.SimpleNamespace(
            deserialize_cuda_engine=lambda serialized: _EngineWith(
                loaded.deserialize_cuda_engine(serialized), logger, replaced
            )
        )

    return runtime


def no_context_for_want_of_memory(engine, logger):
    logger.log(trt.ILogger.ERROR, "Error Code 2: OutOfMemory (Requested size was 4096 bytes.)")
    return None


@pytest.mark.parametrize(
    "cls, engine",
    [
        pytest.param(TrtDetector, "scrfd_like", id="TrtDetector"),
        pytest.param(TrtSwapper, "swap_engine", id="TrtSwapper"),
    ],
)
def test_an_engine_that_makes_no_execution_context_is_refused_with_what_tensorrt_logged(
    request, monkeypatch, capsys, cls, engine
):
    engine_bytes = request.getfixturevalue(engine)
    monkeypatch.setattr(
        trt,
        "Runtime",
        tensorrt_runtime_whose_engines(trt.Runtime, create_execution_context=no_context_for_want_of_memory),
    )
    made = cls.__new__(cls)
    made.device_id = "0"
    capsys.readouterr()

    with pytest.raises(RuntimeError) as raised:
        made.initialize(engine_bytes, "cuda", "0")

    assert str(raised.value) == (
        "TensorRT could not create an execution context for the engine (create_execution_context returned None, as "
        "it does when the device lacks the memory for one): TensorRT logged: [E] Error Code 2: OutOfMemory "
        "(Requested size was 4096 bytes.)"
    )
    assert printed_lines(capsys) == []
    assert "engine" in vars(made) and "ctx" not in vars(made)


@pytest.mark.parametrize(
    "cls, engine, tensor",
    [
        pytest.param(TrtDetector, "scrfd_like", "bbox_16", id="TrtDetector"),
        pytest.param(TrtSwapper, "swap_engine", "output", id="TrtSwapper"),
    ],
)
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
        "int64, bool or uint8"
    )
    assert isinstance(raised.value.__cause__, TypeError)
