"""TrtSwapper.initialize: the engine, the target and source inputs, the bound output buffers and the printed block."""

from __future__ import annotations

import sys

import cupy as cp
import pytest
import tensorrt as trt

import tessaro.swap as swap
from models import model_with_inputs, swapper_model
from tessaro.swap import TrtSwapper
from trt_testing import printed_lines, two_devices

FACES = (1, 3, 128, 128)
SET_UP_ATTRIBUTES = [
    "engine",
    "ctx",
    "stream",
    "target_name",
    "source_name",
    "d_inputs",
    "d_outputs",
    "patch",
    "input_mean",
    "input_std",
    "output_names",
]


def block(target: str, source: str, outputs: list[str], device: str = "cuda", device_id: str = "0") -> list[str]:
    return [
        "TrtSwap initialized with",
        f"    Target input: {target}",
        f"    Source input: {source}",
        f"    Output names: {outputs}",
        "    Patch size: 128",
        "    Input Mean: 0.0, Input Std: 1.0",
        f"    Device: {device}, Device ID: {device_id}",
        "TrtSwap initialized successfully.",
    ]


def test_a_swap_engine_is_set_up_bound_and_described(swap_engine, capsys):
    capsys.readouterr()
    swapper = TrtSwapper(model_bytes=swap_engine)

    assert list(vars(swapper)) == ["model_path", "model_bytes", "device", "device_id", *SET_UP_ATTRIBUTES]
    assert isinstance(swapper.engine, trt.ICudaEngine)
    assert isinstance(swapper.ctx, trt.IExecutionContext)
    assert isinstance(swapper.stream, cp.cuda.Stream) and swapper.stream.ptr != 0
    assert (swapper.target_name, swapper.source_name) == ("target", "source")
    assert swapper.d_inputs == {"target": None, "source": None}
    assert list(swapper.d_outputs) == swapper.output_names == ["output"]
    buffer = swapper.d_outputs["output"]
    assert (buffer.shape, buffer.dtype) == (FACES, cp.float32)
    assert swapper.ctx.get_tensor_address("output") == buffer.data.ptr
    assert [swapper.ctx.get_tensor_address(name) for name in ("target", "source")] == [0, 0]
    assert (swapper.patch, swapper.input_mean, swapper.input_std) == (128, 0.0, 1.0)
    assert [type(value) for value in (swapper.patch, swapper.input_mean, swapper.input_std)] == [int, float, float]
    assert printed_lines(capsys) == [
        f"face swap engine loaded \u2714  tensors: {swapper.engine}",
        *block("target", "source", ["output"]),
    ]


def test_the_swap_module_imports_tensorrt_only_to_set_an_engine_up(swap_engine, monkeypatch, capsys):
    swapper = TrtSwapper.__new__(TrtSwapper)
    swapper.device_id = "0"
    assert not hasattr(swap, "trt")
    monkeypatch.setitem(sys.modules, "tensorrt", None)

    with pytest.raises(ImportError, match="tensorrt"):
        swapper.initialize(swap_engine, "cuda", "0")

    assert vars(swapper) == {"device_id": "0"}
    assert printed_lines(capsys) == []


def test_every_output_gets_a_bound_buffer_with_dynamic_dimensions_taken_as_one(engine_cache):
    swapper = TrtSwapper(model_bytes=engine_cache.engine(swapper_model(num_outputs=2), FACES))

    assert swapper.output_names == ["output", "output_1"]
    for name in swapper.output_names:
        assert swapper.d_outputs[name].shape == FACES
        assert swapper.ctx.get_tensor_address(name) == swapper.d_outputs[name].data.ptr


# Which input takes the faces is told by its number of dimensions alone, and a later input of a kind wins.
@pytest.mark.parametrize(
    "inputs, target, source",
    [
        pytest.param({"latent": ["N", 512], "faces": ["N", 3, 128, 128]}, "faces", "latent", id="latent first"),
        pytest.param(
            {"faces": ["N", 3, 128, 128], "latent": [1, 1, 512]}, "faces", "latent", id="three-dimensional latent"
        ),
        pytest.param(
            {"faces": ["N", 3, 128, 128], "latent": ["N", 512], "mask": ["N", 4]},
            "faces",
            "mask",
            id="a third input with two dimensions",
        ),
        pytest.param(
            {"faces": ["N", 3, 128, 128], "latent": ["N", 512], "more_faces": ["N", 3, 128, 128]},
            "more_faces",
            "latent",
            id="a third input with four dimensions",
        ),
    ],
)
def test_target_and_source_are_told_apart_by_their_dimensions(engine_cache, capsys, inputs, target, source):
    engine = engine_cache.engine(model_with_inputs(inputs, outputs=1), FACES)
    capsys.readouterr()

    swapper = TrtSwapper(model_bytes=engine)

    assert (swapper.target_name, swapper.source_name) == (target, source)
    assert swapper.d_inputs == dict.fromkeys(inputs)
    assert printed_lines(capsys)[1:] == block(target, source, ["output_0"])


@pytest.mark.parametrize(
    "inputs, target",
    [
        pytest.param({"faces": [1, 3, 128, 128]}, "faces", id="one input"),
        pytest.param(
            {"faces": [1, 3, 128, 128], "more_faces": [1, 3, 128, 128]}, "more_faces", id="two four-dimensional inputs"
        ),
    ],
)
def test_an_engine_without_both_inputs_is_refused_after_its_first_line(engine_cache, capsys, inputs, target):
    engine = engine_cache.engine(model_with_inputs(inputs, outputs=1), FACES)
    capsys.readouterr()
    swapper = TrtSwapper.__new__(TrtSwapper)
    swapper.device_id = "0"

    with pytest.raises(RuntimeError) as raised:
        swapper.initialize(engine, "cuda", "0")

    assert str(raised.value) == "Failed to detect target/source bindings"
    assert list(vars(swapper)) == ["device_id", *SET_UP_ATTRIBUTES[:7]]
    assert (swapper.target_name, swapper.source_name) == (target, None)
    assert swapper.ctx.get_tensor_address("output_0") == swapper.d_outputs["output_0"].data.ptr
    assert printed_lines(capsys) == [f"face swap engine loaded \u2714  tensors: {swapper.engine}"]


@two_devices
def test_the_objects_device_places_the_engine_while_the_arguments_are_only_printed(swap_engine, capsys):
    swapper = TrtSwapper(model_bytes=swap_engine, device="cuda:1")
    assert swapper.device_id == "1"
    capsys.readouterr()

    swapper.initialize(swap_engine, "cpu", "0")

    assert cp.cuda.runtime.getDevice() == 0
    assert swapper.stream.device_id == 1
    assert swapper.d_outputs["output"].device.id == 1
    assert printed_lines(capsys)[-2] == "    Device: cpu, Device ID: 0"


def test_a_device_cupy_refuses_fails_before_anything_is_set_or_printed(swap_engine, capsys):
    swapper = TrtSwapper.__new__(TrtSwapper)
    swapper.device_id = "7"

    with pytest.raises(cp.cuda.runtime.CUDARuntimeError):
        swapper.initialize(swap_engine, "cuda", "7")

    assert vars(swapper) == {"device_id": "7"}
    assert printed_lines(capsys) == []


def test_initializing_again_starts_over_with_new_names_buffers_and_stream(swap_engine, engine_cache):
    swapper = TrtSwapper(model_bytes=swap_engine)
    swapper.forward(cp.zeros((2, 3, 128, 128), cp.float32), cp.zeros((2, 512), cp.float32))
    first = (swapper.engine, swapper.ctx, swapper.stream, swapper.d_inputs, swapper.d_outputs)

    swapper.initialize(
        engine_cache.engine(model_with_inputs({"faces": ["N", 3, 128, 128], "identity": ["N", 512]}, outputs=1), FACES),
        "cuda",
        "0",
    )

    second = (swapper.engine, swapper.ctx, swapper.stream, swapper.d_inputs, swapper.d_outputs)
    assert all(before is not after for before, after in zip(first, second, strict=True))
    assert (swapper.target_name, swapper.source_name) == ("faces", "identity")
    assert swapper.d_inputs == {"faces": None, "identity": None}
    assert swapper.output_names == ["output_0"]


def test_engine_bytes_tensorrt_cannot_load_are_refused_before_anything_is_printed(tmp_path, swap_engine, capsys):
    path = tmp_path / "swap.trt"
    path.write_bytes(swap_engine[: len(swap_engine) // 2])
    capsys.readouterr()

    with pytest.raises(RuntimeError) as raised:
        TrtSwapper(model_path=str(path))
    assert str(raised.value).startswith(f"TensorRT cannot load the engine file {str(path)!r}: TensorRT logged: [E] ")

    with pytest.raises(RuntimeError, match="^TensorRT cannot load the engine bytes given: TensorRT logged: "):
        TrtSwapper(model_bytes=b"not an engine")
    assert printed_lines(capsys) == []
