"""What the swapper tests share: a swapper of each back end, and the helper package recording the conversions
batch_get asks of it."""

from __future__ import annotations

import types

import pytest

import lumigrid
import tessaro.swap
from models import swapper_model
from tessaro.swap import OnnxSwapper, TrtSwapper


@pytest.fixture(scope="module", params=["OnnxSwapper", "TrtSwapper"])
def swapper_of_each_back_end(request, swap_engine) -> OnnxSwapper | TrtSwapper:
    """The test swap network on ONNX Runtime, then as a TensorRT engine: for what both swappers do alike."""
    if request.param == "OnnxSwapper":
        return OnnxSwapper(model_bytes=swapper_model(), device="cpu")
    return TrtSwapper(model_bytes=swap_engine)


class RecordingHelpers(types.ModuleType):
    """The real helper package, noting the conversions batch_get asks for; `converted` may replace the images made."""

    def __init__(self, converted=None) -> None:
        super().__init__("lumigrid")
        self.calls: list[tuple[str, tuple, list]] = []
        self.converted = converted

    def __getattr__(self, name):
        return getattr(lumigrid, name)

    def images_to_batch(self, *args, **kwargs):
        self.calls.append(("images_to_batch", args, list(kwargs.items())))
        return lumigrid.images_to_batch(*args, **kwargs)

    def batch_to_images(self, *args, **kwargs):
        self.calls.append(("batch_to_images", args, list(kwargs.items())))
        images = lumigrid.batch_to_images(*args, **kwargs)
        return images if self.converted is None else self.converted(images)


@pytest.fixture
def recording_helpers(monkeypatch):
    """Puts a RecordingHelpers (made with the arguments given) in place of the swap module's helper package."""

    def install(converted=None) -> RecordingHelpers:
        helpers = RecordingHelpers(converted)
        monkeypatch.setattr(tessaro.swap, "px", helpers)
        return helpers

    return install
