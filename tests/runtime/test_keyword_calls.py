"""The keywords that every native call hands CuPy and the helper package: names, values and order, call by call."""

from __future__ import annotations

import types

import cupy as cp
import numpy as np
import pytest

import lumigrid
import tessaro.detection
import tessaro.swap
from models import detector_model, swapper_model

FACE_SIDE = 128


class KeywordRecording(types.ModuleType):
    """The module `real`, every call of one of its functions with keywords noted as (name, [(keyword, value)])."""

    def __init__(self, real: types.ModuleType, calls: list) -> None:
        super().__init__(real.__name__)
        self._real = real
        self._calls = calls

    def __getattr__(self, name: str):
        attribute = getattr(self._real, name)
        if isinstance(attribute, type) or not callable(attribute):
            return attribute

        def recorded(*args, **kwargs):
            if kwargs:
                self._calls.append((name, list(kwargs.items())))
            return attribute(*args, **kwargs)

        return recorded


@pytest.fixture
def calls(monkeypatch) -> list:
    """Keyword calls made through the `cp` and `px` globals of both modules while the test runs."""
    made: list = []
    for module in (tessaro.detection, tessaro.swap):
        monkeypatch.setattr(module, "cp", KeywordRecording(cp, made))
        monkeypatch.setattr(module, "px", KeywordRecording(lumigrid, made))
    return made


def image(height: int, width: int) -> cp.ndarray:
    return cp.asarray(np.random.default_rng(3).integers(0, 256, (height, width, 3), dtype=np.uint8))


def faces(count: int) -> list:
    return [image(FACE_SIDE, FACE_SIDE) for _ in range(count)]


def latent_row() -> cp.ndarray:
    return cp.asarray(np.full(512, 0.25, np.float32))


# The anchor centres of one stride with two anchors per cell, made once (the cache is empty).
CENTRES_OF_A_STRIDE = [("stack", [("axis", -1)]), ("stack", [("axis", 1)])]
ONE_BUFFER = ("empty", [("dtype", np.float32)])
SWAPPER_BATCH = (
    "images_to_batch",
    [("scalefactor", 1.0), ("size", (FACE_SIDE, FACE_SIDE)), ("mean", 0.0), ("swap_rb", True), ("layout", "HWC")],
)
SWAPPER_IMAGES = ("batch_to_images", [("swap_rb", True), ("layout", "NCHW")])


def test_onnx_detector_forward(calls):
    detector = tessaro.detection.OnnxDetector(model_bytes=detector_model(9, height=64, width=96), device="cpu")

    detector.forward(image(64, 96), 0.5)

    assert calls == [
        ("images_to_batch", [("scalefactor", 1.9921875), ("size", (96, 64)), ("mean", 0.5)]),
        *CENTRES_OF_A_STRIDE * 3,
    ]


def test_trt_detector_set_up_and_forward(calls, tmp_path):
    onnx_path = tmp_path / "detector.onnx"
    onnx_path.write_bytes(detector_model(9))

    detector = tessaro.detection.TrtDetector(model_path=str(onnx_path))
    set_up = list(calls)
    calls.clear()
    detector.forward(image(640, 640), 0.5)

    # One buffer for the input and each of the nine outputs.
    assert set_up == [("onnx_to_trt_fixed_shape", [("precision", "tf32")]), *[ONE_BUFFER] * 10]
    assert calls == [("images_to_batch", [("scalefactor", 1.9921875), ("mean", 0.5)]), *CENTRES_OF_A_STRIDE * 3]


def test_onnx_swapper_batch_get_in_runs(calls):
    swapper = tessaro.swap.OnnxSwapper(model_bytes=swapper_model(), device="cpu")

    swapper.batch_get(faces(3), latent_row(), 2)

    assert calls == [
        SWAPPER_BATCH,
        ("repeat", [("axis", 0)]),
        ("repeat", [("axis", 0)]),
        ("concatenate", [("axis", 0)]),
        SWAPPER_IMAGES,
    ]


def test_trt_swapper_set_up_and_batch_get_in_runs(calls, engine_cache):
    swapper = tessaro.swap.TrtSwapper(model_bytes=engine_cache.engine(swapper_model(), (1, 3, 128, 128)))
    set_up = list(calls)
    calls.clear()

    swapper.batch_get(faces(3), [latent_row()] * 3, 2)

    assert set_up == [ONE_BUFFER]
    # The latent list joined into rows; each run of a new shape (2 faces, then 1) makes new buffers for both
    # inputs and the output; the runs joined.
    assert calls == [
        SWAPPER_BATCH,
        ("concatenate", [("axis", 0)]),
        *[ONE_BUFFER] * 3,
        *[ONE_BUFFER] * 3,
        ("concatenate", [("axis", 0)]),
        SWAPPER_IMAGES,
    ]
