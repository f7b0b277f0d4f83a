"""OnnxSwapper set-up: the model source, the recorded configuration, the one-output check and the printed block."""

from __future__ import annotations

import pytest

from fresh_interpreter import run_python
from models import model_with_outputs, swapper_model
from tessaro.swap import OnnxSwapper

CONFIGURATION = ["input_mean", "input_std", "input_names", "output_names", "input_size"]


def cpu_swapper(model: bytes | None = None) -> OnnxSwapper:
    return OnnxSwapper(model_bytes=swapper_model() if model is None else model, device="cpu")


# The model source


@pytest.mark.parametrize("source", ["path", "bytes", "bytes beside a missing path"])
def test_the_model_comes_from_a_path_or_from_bytes(tmp_path, source):
    model = swapper_model()
    path = tmp_path / "swapper.onnx"
    if source == "path":
        path.write_bytes(model)
    arguments = {"model_path": str(path)} if source != "bytes" else {}
    if source != "path":
        arguments["model_bytes"] = model

    swapper = OnnxSwapper(**arguments, device="cpu")

    assert swapper.model_bytes == model
    assert swapper.model_path == arguments.get("model_path")
    assert [entry.name for entry in swapper.session.get_inputs()] == ["target", "source"]


def test_without_a_model_the_constructor_fails_before_initialize():
    class Recording(OnnxSwapper):
        def initialize(self, model_bytes, device, device_id="0"):
            self.initialized = True

    with pytest.raises(AssertionError) as raised:
        Recording(device="cpu")
    assert str(raised.value) == "model_bytes must be provided if model_path is not specified"

    swapper = Recording.__new__(Recording)
    with pytest.raises(FileNotFoundError):
        swapper.__init__(model_path="/nonexistent/swapper.onnx", device="cpu")
    assert not hasattr(swapper, "initialized")


# The recorded configuration


def test_the_names_are_new_lists_in_session_order_and_the_normalisation_is_neutral():
    swapper = cpu_swapper()

    assert type(swapper.input_names) is list and swapper.input_names == ["target", "source"]
    assert type(swapper.output_names) is list and swapper.output_names == ["output"]
    assert (swapper.input_mean, swapper.input_std) == (0.0, 1.0)
    assert type(swapper.input_mean) is float and type(swapper.input_std) is float


@pytest.mark.parametrize(
    "model, input_size",
    [
        pytest.param(swapper_model(height=128, width=128), (128, 128), id="128 square"),
        pytest.param(swapper_model(height=256, width=128), (128, 256), id="256 high, 128 wide"),
        pytest.param(swapper_model(input_shape=["N", 3, "H", "W"]), ("W", "H"), id="symbolic sizes"),
        pytest.param(swapper_model(input_shape=[1, 3, None, None]), (None, None), id="unnamed open sizes"),
        pytest.param(swapper_model(input_shape=[1, 3, "H", 96]), (96, "H"), id="symbolic height"),
        pytest.param(model_with_outputs(1, input_shape=(1, 3, 128)), (128,), id="three entries"),
        pytest.param(model_with_outputs(1, input_shape=(1, 3)), (), id="two entries"),
        pytest.param(model_with_outputs(1, input_shape=()), (), id="scalar input"),
    ],
)
def test_input_size_is_the_first_inputs_width_and_height_as_reported(model, input_size):
    swapper = cpu_swapper()

    swapper.initialize(model, "cpu")

    assert type(swapper.input_size) is tuple
    assert swapper.input_size == input_size


# The one-output assertion


def test_a_model_with_two_outputs_fails_the_assertion_and_prints_nothing(capsys):
    swapper = cpu_swapper(swapper_model(height=64, width=96))
    earlier_session = swapper.session
    capsys.readouterr()

    with pytest.raises(AssertionError) as raised:
        swapper.initialize(swapper_model(num_outputs=2), "cpu")

    assert str(raised.value) == ""
    assert capsys.readouterr().out == ""
    assert swapper.session is not earlier_session
    assert swapper.output_names == ["output", "output_1"]
    assert swapper.input_size == (96, 64)

    fresh = OnnxSwapper.__new__(OnnxSwapper)
    with pytest.raises(AssertionError):
        fresh.initialize(swapper_model(num_outputs=2), "cpu")
    assert list(vars(fresh)) == ["session", "input_mean", "input_std", "input_names", "output_names"]


def test_without_assertions_a_model_with_two_outputs_is_set_up(tmp_path):
    printed = run_python(
        """
        from models import swapper_model
        from tessaro.swap import OnnxSwapper

        swapper = OnnxSwapper(model_bytes=swapper_model(num_outputs=2), device="cpu")
        print("output_names", swapper.output_names, swapper.input_size)
    """,
        tmp_path,
        "-O",
    )

    lines = printed.splitlines()
    assert lines[4:6] == [
        "    Output names: ['output', 'output_1']",
        "    Output shapes: [['N', 3, 128, 128], ['N', 3, 128, 128]]",
    ]
    assert lines[-2:] == ["OnnxSwap initialized successfully.", "output_names ['output', 'output_1'] (128, 128)"]


# The printed block


def block(*, input_shape: str, input_size: str, device: str, providers: str) -> list[str]:
    return [
        "Face swap model initialized with",
        "    Input names: ['target', 'source']",
        f"    Input shapes: [{input_shape}, ['N', 512]]",
        "    Input Mean: 0.0, Input Std: 1.0",
        "    Output names: ['output']",
        f"    Output shapes: [{input_shape}]",
        f"    Input sizes: {input_size}",
        f"    Device: {device}",
        f"    Providers: {providers}",
        "OnnxSwap initialized successfully.",
    ]


def test_the_printed_block_for_a_cpu_swapper(capsys):
    cpu_swapper()

    assert capsys.readouterr().out.splitlines() == block(
        input_shape="['N', 3, 128, 128]",
        input_size="(128, 128)",
        device="cpu, Device ID: 0",
        providers="['CPUExecutionProvider']",
    )


def test_the_printed_block_for_a_cuda_swapper(capsys):
    swapper = OnnxSwapper(model_bytes=swapper_model(), device="cuda")

    assert capsys.readouterr().out.splitlines() == block(
        input_shape="['N', 3, 128, 128]",
        input_size="(128, 128)",
        device="cuda, Device ID: 0",
        providers=str(swapper.session.get_providers()),
    )


def test_the_printed_block_shows_the_arguments_given_to_initialize(capsys):
    swapper = cpu_swapper()
    capsys.readouterr()

    swapper.initialize(swapper_model(height=256, width=128), "cpu", "7")

    assert capsys.readouterr().out.splitlines() == block(
        input_shape="['N', 3, 256, 128]",
        input_size="(128, 256)",
        device="cpu, Device ID: 7",
        providers="['CPUExecutionProvider']",
    )
    assert swapper.device_id == "0"


# Initialising again


def test_initialize_again_replaces_the_session_and_every_setting():
    swapper = cpu_swapper()
    first_session, first_inputs, first_outputs = swapper.session, swapper.input_names, swapper.output_names
    second_model = model_with_outputs(1, input_shape=(1, 3, 64, 96))

    swapper.initialize(second_model, "cpu")

    fresh = cpu_swapper(second_model)
    assert swapper.session is not first_session
    assert {name: getattr(swapper, name) for name in CONFIGURATION} == {
        name: getattr(fresh, name) for name in CONFIGURATION
    }
    assert (swapper.input_names, swapper.output_names, swapper.input_size) == (["input.1"], ["output_0"], (96, 64))
    assert swapper.input_names is not first_inputs and swapper.output_names is not first_outputs
    assert (first_inputs, first_outputs) == (["target", "source"], ["output"])
