"""The folder of built TensorRT engines: one sub-folder per model content, TensorRT version and GPU model.

`TrtDetector` and `TrtSwapper` build `m.trt` beside `m.onnx` on first use and load it afterwards. An
engine only deserializes with the TensorRT version and on the GPU it was built for, so the cache
copies each ONNX model into a folder named for all of them, and the classes are constructed
from that copy::

    from tessaro.engine_cache import EngineCache

    cache = EngineCache()                      # ~/.cache/tessaro/engines, or $XDG_CACHE_HOME/tessaro/engines
    detector = TrtDetector(model_path=str(cache.model_path("scrfd.onnx", "cuda:0")), device="cuda:0")

Two processes that fill the same entry at once both end with a whole copy: the copy, like the engine
build, is written beside its final name and renamed into place.
"""

from __future__ import annotations

import hashlib
import os
import re
from pathlib import Path

# 64 bits of the SHA-256 of the model: ample to tell a user's models apart, short enough to read.
CONTENT_HASH_LENGTH = 16
ENGINE_SUFFIX = ".trt"


def default_engine_dir() -> Path:
    """The user's cache folder for engines: ``$XDG_CACHE_HOME/tessaro/engines``, else ``~/.cache/tessaro/engines``."""
    cache_home = os.environ.get("XDG_CACHE_HOME")
    # The XDG rule: a relative (or empty) value is to be ignored.
    if not cache_home or not os.path.isabs(cache_home):
        cache_home = os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache_home) / "tessaro" / "engines"


def engine_key(model_bytes: bytes, device: str = "cuda") -> str:
    """The name of the cache folder for an ONNX model: its content hash, the TensorRT version, and the compute
    capability and the model of the GPU that `device` names ("cuda:N"; anything else is device 0), as
    ``<hash>-trt<version>-sm<capability>-<gpu name>``.

    TensorRT's engines are built for the GPU they are built on: two GPU models of one compute capability (in one
    machine, or sharing an engine folder) each get engines of their own. The name is the driver's, lowercase,
    with anything but letters and digits made a hyphen."""
    # Here, not at the top: the cache folder's name is known without the GPU libraries (`tessaro --help`
    # shows it), and like tessaro.swap the cache needs TensorRT only once an engine is wanted.
    import cupy as cp
    import tensorrt as trt

    from .base import device_ordinal

    content = hashlib.sha256(model_bytes).hexdigest()[:CONTENT_HASH_LENGTH]
    ordinal = int(device_ordinal(device))
    capability = cp.cuda.Device(ordinal).compute_capability
    return f"{content}-trt{trt.__version__}-sm{capability}-{gpu_name(cp.cuda.runtime.getDeviceProperties(ordinal))}"


def gpu_name(properties: dict) -> str:
    """The GPU's name from CUDA's device properties, fit for a folder name: "nvidia-a100-sxm4-80gb"."""
    name = properties.get("name", b"")
    if isinstance(name, bytes):
        name = name.decode("utf-8", "replace")
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-") or "unnamed-gpu"


class EngineCache:
    """A folder of model copies whose engines TensorRT builds beside them (see the module's description)."""

    def __init__(self, folder: str | os.PathLike[str] | None = None) -> None:
        self.folder = Path(folder) if folder is not None else default_engine_dir()

    def model_path(self, model: str | os.PathLike[str], device: str = "cuda") -> Path:
        """The path to construct a TensorRT class from for `model` on `device`.

        An ONNX model (any other suffix than ``.trt``) is copied into its keyed folder, once, and that
        copy's path returned; its engine is built beside it on first construction. An engine file is
        returned as it is: it was built for one TensorRT and GPU already.
        """
        model = Path(model)
        if model.suffix.lower() == ENGINE_SUFFIX:
            return model
        model_bytes = model.read_bytes()
        entry = self.folder / engine_key(model_bytes, device)
        # The TensorRT classes take the engine's name from the model's by its ".onnx" suffix.
        copy = entry / (model.stem + ".onnx")
        if not copy.is_file():
            entry.mkdir(parents=True, exist_ok=True)
            partial = entry / f".{copy.name}.{os.getpid()}.partial"
            try:
                partial.write_bytes(model_bytes)
                os.replace(partial, copy)
            finally:
                partial.unlink(missing_ok=True)
        return copy
