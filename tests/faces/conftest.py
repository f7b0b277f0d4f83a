"""What the pipeline tests share: the trained detector on both back ends, the photographs as device images,
the generated tint swapper on both back ends, and the latent that makes its work plain to see."""

from __future__ import annotations

import shutil

import cupy as cp
import numpy as np
import pytest
from PIL import Image

from models import swapper_model
from repository import TESTDATA
from tessaro.detection import OnnxDetector, TrtDetector
from tessaro.swap import OnnxSwapper, TrtSwapper

DETECTOR_MODEL = TESTDATA / "scrfd.onnx"


def photo_bgr(file_name: str) -> np.ndarray:
    """A photograph of the test data as a host BGR image, as image readers give it."""
    rgb = np.asarray(Image.open(TESTDATA / file_name).convert("RGB"))
    return np.ascontiguousarray(rgb[..., ::-1])


@pytest.fixture(scope="session")
def onnx_detector() -> OnnxDetector:
    if not DETECTOR_MODEL.is_file():
        pytest.skip(f"the trained face detector is not at {DETECTOR_MODEL}")
    return OnnxDetector(model_path=str(DETECTOR_MODEL), device="cpu")


@pytest.fixture(scope="session")
def trt_detector(tmp_path_factory) -> TrtDetector:
    if not DETECTOR_MODEL.is_file():
        pytest.skip(f"the trained face detector is not at {DETECTOR_MODEL}")
    # The engine is built beside the model: never beside the shared test data.
    model = tmp_path_factory.mktemp("detector") / DETECTOR_MODEL.name
    shutil.copyfile(DETECTOR_MODEL, model)
    return TrtDetector(model_path=str(model), device="cuda")


@pytest.fixture(scope="session")
def photos() -> dict[str, cp.ndarray]:
    """The group photograph and the two portraits as device BGR images, by short name."""
    if not DETECTOR_MODEL.is_file():
        pytest.skip(f"the test photographs are not in {TESTDATA}")
    files = {"group": "group_1927.png", "newton": "portrait_newton.png", "gauss": "portrait_gauss.png"}
    return {name: cp.asarray(photo_bgr(file_name)) for name, file_name in files.items()}


@pytest.fixture(scope="session")
def onnx_tint_swapper() -> OnnxSwapper:
    return OnnxSwapper(model_bytes=swapper_model(), device="cpu")


@pytest.fixture(scope="session")
def trt_tint_swapper(tmp_path_factory) -> TrtSwapper:
    model = tmp_path_factory.mktemp("swapper") / "tint.onnx"
    model.write_bytes(swapper_model())
    return TrtSwapper(model_path=str(model), device="cuda")


@pytest.fixture(scope="session")
def red_latent() -> np.ndarray:
    """The latent whose first value the tint swapper writes into the red channel of every crop: full red."""
    latent = np.zeros(512, dtype=np.float32)
    latent[0] = 1.0
    return latent
