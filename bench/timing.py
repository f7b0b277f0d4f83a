"""Timing for the benchmarks: variants measured side by side, round by round, with intervals.

Every round times each variant once, in an order that turns round from one round to the next (A B,
then B A), so that a drift in the machine's speed, or what one variant leaves behind for the next,
weighs on both alike. A figure is taken round by round, as the ratio or the difference of two
variants' times in that round, and reported as the median over the rounds with its 95% interval.
The interval is distribution-free (order statistics of the binomial), so a busy machine shows as a
wide interval rather than as a wrong figure. Rounds go on until the intervals asked for are narrow
enough, or until the most rounds allowed have run.
"""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import gc
import math
import statistics
import sys
import time
import types
from collections.abc import Callable, Iterable
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
TESTDATA = REPOSITORY.parent / "shared" / "testdata"
sys.path.insert(0, str(REPOSITORY / "testing"))

import gpu_libraries  # noqa: E402
from memory_pool import keep_freed_host_memory  # noqa: E402

STANDINS_IN_USE = gpu_libraries.use_standins_where_needed()
# The stand-in's arrays live in host memory: kept for reuse, as CuPy's pool keeps device memory.
HOST_MEMORY_POOLED = "cupy" in STANDINS_IN_USE and keep_freed_host_memory()
DEFAULT_DEVICE = "cpu" if "cupy" in STANDINS_IN_USE else "cuda"

import cupy as cp  # noqa: E402

# (name, untimed preparation, timed call)
Variant = tuple[str, Callable[[], None], Callable[[], object]]

CONFIDENCE = 0.95


def nothing() -> None:
    pass


@dataclasses.dataclass(frozen=True)
class Estimate:
    """A median over rounds and its 95% interval; ``exact`` is False where there are too few rounds for one."""

    value: float
    low: float
    high: float
    rounds: int
    exact: bool = True

    @property
    def relative_half_width(self) -> float:
        """Half the interval's width as a fraction of the value."""
        return math.inf if self.value == 0 else (self.high - self.low) / 2 / abs(self.value)

    def scaled(self, factor: float) -> Estimate:
        return dataclasses.replace(self, value=self.value * factor, low=self.low * factor, high=self.high * factor)


def median_interval(samples: Iterable[float], confidence: float = CONFIDENCE) -> Estimate:
    """The median of ``samples`` and the interval between the order statistics that hold it with ``confidence``.

    For n samples in order, the interval from the k-th to the (n + 1 - k)-th holds the median with the
    probability that a binomial(n, 1/2) count lies in [k, n - k]; k is the largest for which that is at
    least ``confidence``. Below six samples no 95% interval exists: the range of the samples is given.
    """
    ordered = sorted(samples)
    n = len(ordered)
    if n == 0:
        raise ValueError("no samples")
    median = statistics.median(ordered)
    k = _lower_rank(n, confidence)
    if k == 0:
        return Estimate(median, ordered[0], ordered[-1], n, exact=False)
    return Estimate(median, ordered[k - 1], ordered[n - k], n)


def _lower_rank(n: int, confidence: float) -> int:
    tail = (1 - confidence) / 2
    # The count of samples below the median is binomial(n, 1/2); its lower tail at each rank.
    below, k = 0.0, 0
    for rank in range(n + 1):
        below += math.comb(n, rank) / 2**n
        if below > tail:
            break
        k = rank + 1
    return min(k, n // 2)


class Rounds:
    """The seconds per call of each variant, one sample per round, the variants taking turns."""

    def __init__(self, variants: list[Variant], loops: int = 1) -> None:
        names = [name for name, _, _ in variants]
        if len(set(names)) != len(names):
            raise ValueError(f"variant names must differ: {names}")
        self.variants = variants
        # Calls timed together in one sample, for calls too short to time one by one.
        self.loops = loops
        self.times: dict[str, list[float]] = {name: [] for name in names}

    @property
    def count(self) -> int:
        return len(next(iter(self.times.values())))

    def warm_up(self, calls: int) -> None:
        for _ in range(calls):
            for _, prepare, call in self.variants:
                prepare()
                call()
        cp.cuda.get_current_stream().synchronize()

    def run(self, rounds: int) -> None:
        gc.collect()
        with _collector_paused():
            for _ in range(rounds):
                order = self.variants if self.count % 2 == 0 else self.variants[::-1]
                for name, prepare, call in order:
                    self.times[name].append(self._sample(prepare, call))

    def _sample(self, prepare: Callable[[], None], call: Callable[[], object]) -> float:
        prepare()
        start = time.perf_counter()
        for _ in range(self.loops):
            call()
        # Device work may still be queued when a call returns; it belongs to that call's time.
        cp.cuda.get_current_stream().synchronize()
        return (time.perf_counter() - start) / self.loops

    def seconds(self, name: str) -> Estimate:
        return median_interval(self.times[name])

    def median(self, name: str) -> float:
        return statistics.median(self.times[name])

    def ratio(self, name: str, of: str) -> Estimate:
        """``name``'s time over ``of``'s, round by round."""
        return median_interval(a / b for a, b in zip(self.times[name], self.times[of]))

    def difference(self, name: str, less: str) -> Estimate:
        """``name``'s time less ``less``'s, round by round, in seconds."""
        return median_interval(a - b for a, b in zip(self.times[name], self.times[less]))


@contextlib.contextmanager
def _collector_paused():
    # A collection lands in whichever sample runs then; the rounds leave it for between the batches.
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def measure(variants: list[Variant], settings, loops: int = 1, ratios: list[tuple[str, str]] | None = None) -> Rounds:
    """The variants warmed up, then timed in rounds until each ratio of ``ratios`` (pairs of names; by
    default every variant over the first) has an interval within ``settings.precision``: the rounds double
    each time, from ``settings.calls`` up to ``settings.max_calls``, and no more are begun once
    ``settings.max_seconds`` have gone."""
    start = time.perf_counter()
    rounds = Rounds(variants, loops)
    rounds.warm_up(settings.warmup)
    if ratios is None:
        first = variants[0][0]
        ratios = [(name, first) for name, _, _ in variants[1:]]
    rounds.run(settings.calls)
    while rounds.count < settings.max_calls and not precise(rounds, ratios, settings.precision):
        spent = time.perf_counter() - start
        # As many more as there are, within what is left of the time at the pace so far.
        affordable = int((settings.max_seconds - spent) / (spent / rounds.count))
        more = min(rounds.count, settings.max_calls - rounds.count, affordable)
        if more < 1:
            break
        rounds.run(more)
    return rounds


def precise(rounds: Rounds, ratios: list[tuple[str, str]], precision: float) -> bool:
    return all(
        (estimate := rounds.ratio(name, of)).exact and estimate.relative_half_width <= precision for name, of in ratios
    )


def seconds_per_call(variants: list[Variant], calls: int, warmup: int, loops: int = 1) -> dict[str, list[float]]:
    """Per-call times of each variant over ``calls`` rounds, the variants taking turns in alternating order."""
    rounds = Rounds(variants, loops)
    rounds.warm_up(warmup)
    rounds.run(calls)
    return rounds.times


def medians(times: dict[str, list[float]]) -> dict[str, float]:
    return {name: statistics.median(samples) for name, samples in times.items()}


def milliseconds_interval(estimate: Estimate, signed: bool = False) -> str:
    """An estimate in seconds as milliseconds with its interval."""
    sign = "+" if signed else ""
    return f"{estimate.value * 1e3:{sign}.3f} ms [{estimate.low * 1e3:{sign}.3f}, {estimate.high * 1e3:{sign}.3f}]"


class Split:
    """Where the time of a call goes: seconds spent inside chosen functions, by label."""

    def __init__(self) -> None:
        self.seconds: collections.Counter[str] = collections.Counter()

    def timed(self, label: str, function: Callable) -> Callable:
        def timed_call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.seconds[label] += time.perf_counter() - start

        return timed_call

    def timed_functions(self, module, names: list[str]) -> types.SimpleNamespace:
        """A stand-in for ``module`` whose functions ``names`` are timed, each under its own name."""
        return types.SimpleNamespace(**{name: self.timed(name, getattr(module, name)) for name in names})

    def timed_runs(self, session, label: str = "session.run"):
        """A stand-in for an ONNX Runtime session whose ``run`` is timed under ``label``."""
        return _SessionWithTimedRun(session, self.timed(label, session.run))

    def per_call(self, call: Callable[[], object], calls: int, rest: str = "rest") -> dict[str, float]:
        """Seconds per call in each timed function, and under ``rest`` the time outside them all."""
        self.seconds.clear()
        start = time.perf_counter()
        for _ in range(calls):
            call()
        cp.cuda.get_current_stream().synchronize()
        total = time.perf_counter() - start
        parts = {label: seconds / calls for label, seconds in self.seconds.items()}
        parts[rest] = total / calls - sum(parts.values())
        return parts


class _SessionWithTimedRun:
    def __init__(self, session, timed_run: Callable) -> None:
        self._session = session
        self.run = timed_run

    def __getattr__(self, name: str):
        return getattr(self._session, name)


class _ConfiguredOnnxRuntime:
    """``onnxruntime`` as the native modules find it in their globals while figures run: the options of every
    session they make keep its worker threads from spinning between runs, and set how many there are."""

    def __init__(self, onnxruntime, threads: int) -> None:
        self._onnxruntime = onnxruntime
        self._threads = threads

    def SessionOptions(self):  # noqa: N802  (the name the modules call)
        options = self._onnxruntime.SessionOptions()
        options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        options.add_session_config_entry("session.inter_op.allow_spinning", "0")
        options.intra_op_num_threads = self._threads
        return options

    def __getattr__(self, name: str):
        return getattr(self._onnxruntime, name)


def configure_onnx_sessions(threads: int) -> None:
    """Every ONNX Runtime session the detectors and swappers make from now on: no spinning, and ``threads``
    worker threads (0: ONNX Runtime's own choice). A worker that spins after a run takes a core from
    whatever runs next, and a pool of many threads on a busy machine is the noisiest part of a figure. The
    TensorRT stand-in's engines, where it is in use, run on sessions of the same kind."""
    import onnxruntime
    import tessaro.detection
    import tessaro.swap

    for module in (tessaro.detection, tessaro.swap):
        module.onnxruntime = _ConfiguredOnnxRuntime(onnxruntime, threads)
    if "tensorrt" in STANDINS_IN_USE:
        import tensorrt._model

        tensorrt._model.session_threads = threads


@contextlib.contextmanager
def replaced(owner, name: str, value):
    """``owner.name`` is ``value`` inside the block, and what it was after."""
    saved = getattr(owner, name)
    setattr(owner, name, value)
    try:
        yield
    finally:
        setattr(owner, name, saved)


def milliseconds(parts: dict[str, float]) -> str:
    return ", ".join(f"{label} {seconds * 1e3:.3f} ms" for label, seconds in parts.items())
