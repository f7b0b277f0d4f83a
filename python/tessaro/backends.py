"""The detector and the swapper of a back end, opened from ONNX models: on ONNX Runtime the models themselves,
on TensorRT the engines of the engine cache, built there on first use.

The command and the cluster's workers open their models here, so both run the same classes alike.
"""

from __future__ import annotations

import os
from pathlib import Path

from .engine_cache import EngineCache

BACKENDS = ("onnx", "trt")


def open_detector(model: os.PathLike | str, *, backend: str, device: str, engine_dir: Path | None = None):
    """An ``OnnxDetector`` or a ``TrtDetector`` of `model` on `device`; `engine_dir` is the engine cache (None:
    the user's cache folder)."""
    from tessaro.detection import OnnxDetector, TrtDetector

    return _open(OnnxDetector, TrtDetector, model, backend, device, engine_dir)


def open_swapper(model: os.PathLike | str, *, backend: str, device: str, engine_dir: Path | None = None):
    """An ``OnnxSwapper`` or a ``TrtSwapper`` of `model`, as open_detector opens a detector."""
    from tessaro.swap import OnnxSwapper, TrtSwapper

    return _open(OnnxSwapper, TrtSwapper, model, backend, device, engine_dir)


def check_backend(backend: str) -> None:
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}, not {backend!r}")


def _open(onnx_class, trt_class, model: os.PathLike | str, backend: str, device: str, engine_dir: Path | None):
    check_backend(backend)
    if backend == "onnx":
        return onnx_class(model_path=os.fspath(model), device=device)
    return trt_class(model_path=str(EngineCache(engine_dir).model_path(Path(model), device)), device=device)
