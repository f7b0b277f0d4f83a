"""The engine cache: one folder per model content, TensorRT version and GPU; engines built there once and loaded
afterwards, by the command's back ends as by any Python caller."""

from __future__ import annotations

import argparse
import hashlib
from pathlib import Path

import cupy as cp
import numpy as np
import pytest
import tensorrt as trt

from models import detector_model, swapper_model
from tessaro.cli.models import open_detector, open_swapper
from tessaro.detection import OnnxDetector, TrtDetector
from tessaro.engine_cache import EngineCache, default_engine_dir, engine_key, gpu_name
from tessaro.swap import OnnxSwapper, TrtSwapper

BUILD_LINE = "Building a TensorRT engine"


@pytest.fixture
def model(tmp_path) -> Path:
    folder = tmp_path / "models"
    folder.mkdir()
    path = folder / "m.onnx"
    path.write_bytes(detector_model(9))
    return path


@pytest.fixture
def capabilities(monkeypatch) -> dict[int, str]:
    """GPUs of two architectures, by ordinal, in place of the machine's: an RTX A4000 and a T4."""
    by_ordinal = {0: "86", 1: "75"}
    names = {0: b"NVIDIA RTX A4000", 1: b"Tesla T4"}
    monkeypatch.setattr(cp.cuda.runtime, "getDeviceProperties", lambda ordinal: {"name": names[ordinal]})

    class Device:
        def __init__(self, ordinal: int) -> None:
            self.compute_capability = by_ordinal[ordinal]

    monkeypatch.setattr(cp.cuda, "Device", Device)
    return by_ordinal


def test_a_model_is_copied_once_into_the_folder_of_its_content_tensorrt_version_and_gpu(tmp_path, model):
    cache = EngineCache(tmp_path / "cache")

    first = cache.model_path(model, "cuda:0")
    written = first.stat().st_mtime_ns
    again = cache.model_path(model, "cuda:0")

    content = hashlib.sha256(model.read_bytes()).hexdigest()[:16]
    capability = cp.cuda.Device(0).compute_capability
    name = gpu_name(cp.cuda.runtime.getDeviceProperties(0))
    assert first == again == tmp_path / "cache" / f"{content}-trt{trt.__version__}-sm{capability}-{name}" / "m.onnx"
    assert first.read_bytes() == model.read_bytes() and again.stat().st_mtime_ns == written
    assert sorted(path.name for path in first.parent.iterdir()) == ["m.onnx"]


def test_the_key_names_the_content_the_tensorrt_version_and_the_gpu(capabilities, monkeypatch):
    onnx = detector_model(9)
    content = hashlib.sha256(onnx).hexdigest()[:16]

    assert engine_key(onnx, "cuda:0") == f"{content}-trt{trt.__version__}-sm86-nvidia-rtx-a4000"
    assert engine_key(onnx, "cuda:1") == f"{content}-trt{trt.__version__}-sm75-tesla-t4"
    assert engine_key(detector_model(6), "cuda:0").partition("-")[0] != content
    monkeypatch.setattr(trt, "__version__", "10.13.0.35")
    assert engine_key(onnx, "cuda:0") == f"{content}-trt10.13.0.35-sm86-nvidia-rtx-a4000"
    # One compute capability, two GPU models: an engine of one is not loaded on the other.
    monkeypatch.setattr(cp.cuda.runtime, "getDeviceProperties", lambda ordinal: {"name": b"NVIDIA A10"})
    assert engine_key(onnx, "cuda:0") == f"{content}-trt10.13.0.35-sm86-nvidia-a10"


@pytest.mark.parametrize(
    "name, folder",
    [
        pytest.param(b"NVIDIA GeForce RTX 4090", "nvidia-geforce-rtx-4090", id="spaces"),
        pytest.param(b"../../etc/passwd", "etc-passwd", id="a path cannot climb"),
        pytest.param("NVIDIA H100 80GB HBM3", "nvidia-h100-80gb-hbm3", id="text"),
        pytest.param(b"\xff\x00", "unnamed-gpu", id="nothing readable"),
    ],
)
def test_the_gpu_name_is_one_safe_folder_name(name, folder):
    assert gpu_name({"name": name}) == folder


@pytest.mark.parametrize("device", ["cuda", "cuda:0", "cpu"])
def test_a_device_without_an_ordinal_is_gpu_0(capabilities, device):
    assert engine_key(b"model", device).endswith(f"-sm{capabilities[0]}-nvidia-rtx-a4000")


def test_an_engine_file_is_used_where_it_is(tmp_path):
    engine = tmp_path / "m.TRT"
    engine.write_bytes(b"engine")

    assert EngineCache(tmp_path / "cache").model_path(engine) == engine
    assert not (tmp_path / "cache").exists()


def test_a_folder_whose_path_holds_dot_onnx_serves_as_any_other(tmp_path, model, capsys):
    # TensorRT's classes change only the model's final extension into the engine's.
    cache = tmp_path / "models.onnx.d"

    detector = open_detector(backend_options("trt", cache, detector=model))

    engines = list(cache.rglob("*.trt"))
    assert [engine.parent for engine in engines] == [Path(detector.model_path).parent]
    assert capsys.readouterr().out.count(BUILD_LINE) == 1


@pytest.mark.parametrize(
    ("xdg_cache_home", "expected"),
    [
        pytest.param("/var/cache/me", "/var/cache/me/tessaro/engines", id="absolute"),
        pytest.param("relative/cache", "HOME/.cache/tessaro/engines", id="relative, ignored"),
        pytest.param("", "HOME/.cache/tessaro/engines", id="empty, ignored"),
        pytest.param(None, "HOME/.cache/tessaro/engines", id="unset"),
    ],
)
def test_the_default_folder_is_the_users_cache(tmp_path, monkeypatch, xdg_cache_home, expected):
    monkeypatch.setenv("HOME", str(tmp_path))
    if xdg_cache_home is None:
        monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    else:
        monkeypatch.setenv("XDG_CACHE_HOME", xdg_cache_home)

    assert default_engine_dir() == Path(expected.replace("HOME", str(tmp_path)))
    assert EngineCache().folder == default_engine_dir()


def backend_options(backend: str, cache: Path, **models: Path) -> argparse.Namespace:
    return argparse.Namespace(
        backend=backend, device="cuda:0" if backend == "trt" else "cpu", engine_dir=cache, **models
    )


def test_the_tensorrt_backend_builds_once_into_the_cache_and_leaves_the_model_folder_alone(tmp_path, model, capsys):
    (model.parent / "other").mkdir()
    other_model = model.parent / "other" / "m.onnx"
    # Another model with landmarks, as the command's detectors have.
    other_model.write_bytes(detector_model(15))
    cache = tmp_path / "cache"

    first = open_detector(backend_options("trt", cache, detector=model))
    again = open_detector(backend_options("trt", cache, detector=model))
    other = open_detector(backend_options("trt", cache, detector=other_model))

    assert isinstance(first, TrtDetector)
    assert first.model_path == again.model_path != other.model_path
    assert Path(first.model_path).parent.parent == cache
    assert (len(first.output_names), len(other.output_names)) == (9, 15)
    assert capsys.readouterr().out.count(BUILD_LINE) == 2
    assert sorted(path.name for path in model.parent.rglob("*")) == ["m.onnx", "m.onnx", "other"]


def test_the_onnx_backend_reads_the_model_where_it_is(tmp_path, model):
    detector = open_detector(backend_options("onnx", tmp_path / "cache", detector=model))

    assert isinstance(detector, OnnxDetector)
    assert detector.model_path == str(model)
    assert not (tmp_path / "cache").exists()


def test_the_tensorrt_swapper_swaps_as_onnx_runtime_does_and_its_engine_file_is_used_directly(tmp_path, capsys):
    swap_model = tmp_path / "swap.onnx"
    swap_model.write_bytes(swapper_model())
    cache = tmp_path / "cache"

    trt_swapper = open_swapper(backend_options("trt", cache, swapper=swap_model))
    from_engine = open_swapper(backend_options("trt", cache, swapper=Path(trt_swapper.model_path)))
    onnx_swapper = open_swapper(backend_options("onnx", cache, swapper=swap_model))

    assert (type(trt_swapper), type(from_engine), type(onnx_swapper)) == (TrtSwapper, TrtSwapper, OnnxSwapper)
    assert from_engine.model_path == trt_swapper.model_path and Path(trt_swapper.model_path).parent.parent == cache
    assert capsys.readouterr().out.count(BUILD_LINE) == 1
    assert sorted(path.name for path in tmp_path.iterdir()) == ["cache", "swap.onnx"]
    rng = np.random.default_rng(29)
    faces = [cp.asarray(rng.integers(0, 256, (112, 112, 3), dtype=np.uint8)) for _ in range(29)]
    latent = cp.asarray(rng.standard_normal(512).astype(np.float32))
    for trt_face, onnx_face in zip(
        trt_swapper.batch_get(faces, latent), onnx_swapper.batch_get(faces, latent), strict=True
    ):
        np.testing.assert_array_equal(cp.asnumpy(trt_face), cp.asnumpy(onnx_face))
