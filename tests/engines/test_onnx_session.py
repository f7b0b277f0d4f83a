"""The ONNX Runtime session that OnnxDetector and OnnxSwapper build: the calls, the options and the provider."""

from __future__ import annotations

import inspect
from collections.abc import Callable
from dataclasses import dataclass
from types import ModuleType

import cupy as cp
import onnxruntime
import pytest

import tessaro.detection
import tessaro.swap
from models import model_with_outputs, swapper_model


@dataclass(frozen=True)
class OnnxClass:
    cls: type
    module: ModuleType  # the module whose `onnxruntime` the class calls
    model: Callable[[], bytes]


ONNX_CLASSES = [
    pytest.param(
        OnnxClass(
            tessaro.detection.OnnxDetector, tessaro.detection, lambda: model_with_outputs(9, input_shape=(1, 3, 64, 64))
        ),
        id="OnnxDetector",
    ),
    pytest.param(OnnxClass(tessaro.swap.OnnxSwapper, tessaro.swap, swapper_model), id="OnnxSwapper"),
]


def skip_unless_cuda_devices(count: int) -> None:
    """ONNX Runtime's CPU build runs any CUDA device id on the CPU; a real CUDA provider needs the device."""
    if "CUDAExecutionProvider" in onnxruntime.get_available_providers():
        if cp.cuda.runtime.getDeviceCount() < count:
            pytest.skip(f"needs {count} CUDA devices")


class RecordingOnnxRuntime:
    """The real onnxruntime module, noting the calls that build a session and what they were given."""

    def __init__(self) -> None:
        self.calls: list[str] = []
        self.session_arguments: dict = {}
        self.session = None

    def __getattr__(self, name):
        return getattr(onnxruntime, name)

    def preload_dlls(self, *args, **kwargs):
        self.calls.append("preload_dlls")
        return onnxruntime.preload_dlls(*args, **kwargs)

    def SessionOptions(self, *args, **kwargs):  # noqa: N802 (ONNX Runtime's name)
        self.calls.append("SessionOptions")
        return onnxruntime.SessionOptions(*args, **kwargs)

    def InferenceSession(self, *args, **kwargs):  # noqa: N802 (ONNX Runtime's name)
        self.calls.append("InferenceSession")
        signature = inspect.signature(onnxruntime.InferenceSession.__init__)
        self.session_arguments = dict(signature.bind(None, *args, **kwargs).arguments)
        self.session = onnxruntime.InferenceSession(*args, **kwargs)
        return self.session


@pytest.fixture(params=ONNX_CLASSES)
def onnx_class(request) -> OnnxClass:
    return request.param


@pytest.fixture
def recording_onnxruntime(monkeypatch, onnx_class) -> RecordingOnnxRuntime:
    recorder = RecordingOnnxRuntime()
    monkeypatch.setattr(onnx_class.module, "onnxruntime", recorder)
    return recorder


@pytest.mark.parametrize(
    "device, providers, provider_options",
    [
        pytest.param("cuda", ["CUDAExecutionProvider"], [{"device_id": "0"}], id="cuda"),
        pytest.param("cuda:1", ["CUDAExecutionProvider"], [{"device_id": "1"}], id="cuda:1"),
        pytest.param("my-cuda-box", ["CUDAExecutionProvider"], [{"device_id": "0"}], id="cuda inside the string"),
        pytest.param("CUDA", ["CPUExecutionProvider"], [{}], id="CUDA in capitals"),
        pytest.param("cpu", ["CPUExecutionProvider"], [{}], id="cpu"),
    ],
)
def test_the_device_string_chooses_the_provider(recording_onnxruntime, onnx_class, device, providers, provider_options):
    skip_unless_cuda_devices(2 if device == "cuda:1" else 1)

    instance = onnx_class.cls(model_bytes=onnx_class.model(), device=device)

    arguments = recording_onnxruntime.session_arguments
    assert arguments["providers"] == providers
    assert arguments["provider_options"] == provider_options
    assert arguments["path_or_bytes"] is instance.model_bytes
    assert set(arguments) == {"self", "path_or_bytes", "sess_options", "providers", "provider_options"}
    options = arguments["sess_options"]
    assert (options.log_severity_level, options.log_verbosity_level) == (4, 4)
    assert instance.session is recording_onnxruntime.session


def test_the_session_is_built_after_preloading_with_fatal_only_logging(recording_onnxruntime, onnx_class):
    onnx_class.cls(model_bytes=onnx_class.model(), device="cpu")

    options = recording_onnxruntime.session_arguments["sess_options"]
    assert recording_onnxruntime.calls == ["preload_dlls", "SessionOptions", "InferenceSession"]
    assert isinstance(options, onnxruntime.SessionOptions)
    assert (options.log_severity_level, options.log_verbosity_level) == (4, 4)


def test_a_device_id_given_to_initialize_reaches_the_cuda_provider_unchanged(recording_onnxruntime, onnx_class):
    skip_unless_cuda_devices(4)
    instance = onnx_class.cls(model_bytes=onnx_class.model(), device="cpu")

    instance.initialize(onnx_class.model(), "cuda", "3")

    assert recording_onnxruntime.session_arguments["provider_options"] == [{"device_id": "3"}]
    assert instance.device_id == "0"
