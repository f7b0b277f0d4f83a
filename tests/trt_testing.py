"""What the TensorRT tests share: the cache that builds the engines of the test networks (the session's
`engine_cache` fixture), a recording execution context and stream for tests of what the TensorRT classes ask of
them, the lines our code printed, and the marks for what only the stand-in shows or needs two devices."""

from __future__ import annotations

import hashlib
from pathlib import Path

import cupy as cp
import pytest

import lumigrid
from gpu_libraries import use_standins_where_needed

# What only the TensorRT stand-in shows (its engine format, its stricter checks of bound memory), and
# what needs a second CUDA device (the CuPy stand-in pretends two).
standin_only = pytest.mark.skipif(
    "tensorrt" not in use_standins_where_needed(), reason="shows what only the TensorRT stand-in checks"
)
two_devices = pytest.mark.skipif(cp.cuda.runtime.getDeviceCount() < 2, reason="needs two CUDA devices")


class EngineCache:
    """Builds each (model, shape, max_batch) once into a session folder and hands out the engine's bytes."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self._built: dict[tuple, bytes] = {}

    def engine(self, model: bytes, shape: tuple[int, int, int, int], max_batch: int = 16) -> bytes:
        key = (hashlib.sha256(model).hexdigest(), tuple(shape), max_batch)
        if key not in self._built:
            stem = f"{key[0][:16]}_{'x'.join(map(str, shape))}_{max_batch}"
            onnx_path = self.folder / f"{stem}.onnx"
            onnx_path.write_bytes(model)
            engine_path = self.folder / f"{stem}.trt"
            lumigrid.onnx_to_trt_fixed_shape(str(onnx_path), str(engine_path), tuple(shape), max_batch=max_batch)
            self._built[key] = engine_path.read_bytes()
        return self._built[key]


def printed_lines(capsys) -> list[str]:
    """What our code printed; TensorRT's own log lines are left out."""
    return [line for line in capsys.readouterr().out.splitlines() if "] [TRT] [" not in line]


class RecordingContext:
    """An execution context that records the calls made on it and hands them to the real one, or refuses them."""

    def __init__(self, ctx, refuse: tuple[str, ...] = ()) -> None:
        self._ctx = ctx
        self.calls = []
        self.refuse = refuse

    def __getattr__(self, name):
        attribute = getattr(self._ctx, name)
        if not callable(attribute):
            return attribute

        def recorded(*args):
            self.calls.append((name, args))
            return False if name in self.refuse else attribute(*args)

        return recorded

    def named(self, call: str) -> list[tuple]:
        return [args for name, args in self.calls if name == call]


class RecordingStream:
    """A CuPy stream that records the names of the methods called on it and hands the calls to the real one."""

    def __init__(self, stream) -> None:
        self.stream = stream
        self.calls = []

    @property
    def ptr(self) -> int:
        return self.stream.ptr

    def __getattr__(self, name):
        attribute = getattr(self.stream, name)

        def recorded(*args):
            self.calls.append(name)
            return attribute(*args)

        return recorded
