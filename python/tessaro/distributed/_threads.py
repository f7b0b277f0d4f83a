"""ONNX Runtime sessions held to a number of threads that never spin, for workers that share a machine's cores.

ONNX Runtime gives each session one thread per core of the machine, whatever cores the process may use
and whatever OMP_NUM_THREADS says, so workers side by side would each run on every core. The detectors and
swappers take nothing to set the count; they read their ``onnxruntime`` from their module's globals when
they open a session, so while a worker builds them it gives them an ``onnxruntime`` whose session options
carry the count.
"""

from __future__ import annotations

import contextlib
import types
from collections.abc import Iterator


class _ThreadLimitedOnnxRuntime(types.ModuleType):
    """onnxruntime itself, but for SessionOptions, which come with `threads` intra-op threads."""

    def __init__(self, onnxruntime, threads: int) -> None:
        super().__init__(onnxruntime.__name__, onnxruntime.__doc__)
        self._onnxruntime = onnxruntime
        self._threads = threads

    def __getattr__(self, name: str):
        return getattr(self._onnxruntime, name)

    def SessionOptions(self):  # noqa: N802 (onnxruntime's own name)
        options = self._onnxruntime.SessionOptions()
        options.intra_op_num_threads = self._threads
        options.inter_op_num_threads = 1
        # A thread that spins on after a run takes its core from the worker's next step, or from another worker.
        options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        return options


@contextlib.contextmanager
def onnx_runtime_threads(threads: int | None) -> Iterator[None]:
    """While the block runs, detectors and swappers open their ONNX Runtime sessions with `threads` threads
    (None: as ONNX Runtime chooses)."""
    if threads is None:
        yield
        return
    import onnxruntime

    from tessaro import detection, swap

    limited = _ThreadLimitedOnnxRuntime(onnxruntime, threads)
    saved = detection.onnxruntime, swap.onnxruntime
    detection.onnxruntime = swap.onnxruntime = limited
    try:
        yield
    finally:
        detection.onnxruntime, swap.onnxruntime = saved
