"""What a worker needs to build its FaceSwapper, and the building: the models on their back end, engines
from the engine cache, ONNX Runtime held to the worker's cores."""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..engine_cache import EngineCache
from ._threads import onnx_runtime_threads

BACKENDS = ("onnx", "trt")


@dataclass(frozen=True)
class SwapModels:
    """The models and settings of a swap, as a worker on any node receives them.

    The model paths must be readable on every node that runs a worker (a shared folder on a cluster).
    ``device`` is as the detectors and swappers take it; ``engine_dir`` the engine cache of each node
    (None: the user's cache folder there). ``onnx_threads`` limits each ONNX Runtime session of the
    worker to that many threads (None: ONNX Runtime's own choice, one per core of the machine).
    """

    detector: Path
    swapper: Path
    latent: np.ndarray
    backend: str = "trt"
    device: str = "cuda"
    threshold: float = 0.5
    max_batch: int = 16
    engine_dir: Path | None = None
    onnx_threads: int | None = None

    def __post_init__(self) -> None:
        if self.backend not in BACKENDS:
            raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}, not {self.backend!r}")
        if self.onnx_threads is not None and (type(self.onnx_threads) is not int or self.onnx_threads < 1):
            raise ValueError(f"onnx_threads must be a positive int or None, not {self.onnx_threads!r}")
        object.__setattr__(self, "detector", Path(self.detector))
        object.__setattr__(self, "swapper", Path(self.swapper))
        object.__setattr__(self, "latent", np.asarray(self.latent, dtype=np.float32).reshape(-1))


def open_detector_and_swapper(models: SwapModels):
    """The detector and the swapper of `models`, on their back end; TensorRT engines come from the node's
    engine cache, built there on first use."""
    from tessaro.detection import OnnxDetector, TrtDetector
    from tessaro.swap import OnnxSwapper, TrtSwapper

    with onnx_runtime_threads(models.onnx_threads):
        if models.backend == "onnx":
            return (
                OnnxDetector(model_path=os.fspath(models.detector), device=models.device),
                OnnxSwapper(model_path=os.fspath(models.swapper), device=models.device),
            )
        cache = EngineCache(models.engine_dir)
        return (
            TrtDetector(model_path=str(cache.model_path(models.detector, models.device)), device=models.device),
            TrtSwapper(model_path=str(cache.model_path(models.swapper, models.device)), device=models.device),
        )


def open_face_swapper(models: SwapModels):
    """The FaceSwapper a worker keeps for its whole life."""
    from tessaro.faces import FaceSwapper

    detector, swapper = open_detector_and_swapper(models)
    return FaceSwapper(detector, swapper, models.latent, threshold=models.threshold, max_batch=models.max_batch)
