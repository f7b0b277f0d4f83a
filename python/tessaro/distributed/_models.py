"""What a worker needs to build its FaceSwapper, and the building: the models on their back end, engines
from the engine cache, ONNX Runtime held to the worker's cores."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..backends import check_backend, open_detector, open_swapper
from ..faces import TILINGS, FaceSwapper, read_latent
from ..hub import model_file
from ._threads import onnx_runtime_threads


@dataclass(frozen=True)
class SwapModels:
    """The models and settings of a swap, as a worker on any node receives them.

    The model paths must be readable on every node that runs a worker (a shared folder on a cluster), or
    references to the model hub (``hf:OWNER/REPO/PATH``), which each node downloads into its own cache.
    ``tiling`` is find_faces's ("auto" for photos, "off" for a video's frames); ``device`` is as the
    detectors and swappers take it; ``engine_dir`` the engine cache of each node
    (None: the user's cache folder there). ``onnx_threads`` limits each ONNX Runtime session of the
    worker to that many threads (None: ONNX Runtime's own choice, one per core of the machine).
    """

    detector: Path
    swapper: Path
    latent: np.ndarray
    backend: str = "trt"
    device: str = "cuda"
    threshold: float = 0.5
    tiling: str = "auto"
    max_batch: int = 16
    engine_dir: Path | None = None
    onnx_threads: int | None = None

    def __post_init__(self) -> None:
        check_backend(self.backend)
        if self.tiling not in TILINGS:
            raise ValueError(f"tiling must be one of {', '.join(map(repr, TILINGS))}, not {self.tiling!r}")
        if self.onnx_threads is not None and (type(self.onnx_threads) is not int or self.onnx_threads < 1):
            raise ValueError(f"onnx_threads must be a positive int or None, not {self.onnx_threads!r}")
        object.__setattr__(self, "detector", Path(self.detector))
        object.__setattr__(self, "swapper", Path(self.swapper))
        object.__setattr__(self, "latent", read_latent(self.latent))


def open_detector_and_swapper(models: SwapModels):
    """The detector and the swapper of `models`, on their back end; TensorRT engines come from the node's
    engine cache, built there on first use."""
    backend, device, engine_dir = models.backend, models.device, models.engine_dir
    detector, swapper = model_file(models.detector), model_file(models.swapper)
    with onnx_runtime_threads(models.onnx_threads):
        return (
            open_detector(detector, backend=backend, device=device, engine_dir=engine_dir),
            open_swapper(swapper, backend=backend, device=device, engine_dir=engine_dir),
        )


def open_face_swapper(models: SwapModels):
    """The FaceSwapper a worker keeps for its whole life."""
    detector, swapper = open_detector_and_swapper(models)
    return FaceSwapper(
        detector,
        swapper,
        models.latent,
        threshold=models.threshold,
        max_batch=models.max_batch,
        tiling=models.tiling,
    )
