"""Timing for the benchmarks: variants measured side by side, call by call, in one run."""

from __future__ import annotations

import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
TESTDATA = REPOSITORY.parent / "shared" / "testdata"
sys.path.insert(0, str(REPOSITORY / "testing"))

import gpu_libraries  # noqa: E402

STANDINS_IN_USE = gpu_libraries.use_standins_where_needed()
DEFAULT_DEVICE = "cpu" if "cupy" in STANDINS_IN_USE else "cuda"

import cupy as cp  # noqa: E402

# (name, untimed preparation, timed call)
Variant = tuple[str, Callable[[], None], Callable[[], object]]


def nothing() -> None:
    pass


def seconds_per_call(variants: list[Variant], calls: int, warmup: int) -> dict[str, list[float]]:
    """Per-call times of each variant, taking turns call by call so that drift in the machine's
    speed hits all variants alike."""
    for _, prepare, call in variants:
        for _ in range(warmup):
            prepare()
            call()
    times: dict[str, list[float]] = {name: [] for name, _, _ in variants}
    for _ in range(calls):
        for name, prepare, call in variants:
            prepare()
            start = time.perf_counter()
            call()
            # Device work may still be queued when a call returns; it belongs to that call's time.
            cp.cuda.get_current_stream().synchronize()
            times[name].append(time.perf_counter() - start)
    return times


def medians(times: dict[str, list[float]]) -> dict[str, float]:
    return {name: statistics.median(samples) for name, samples in times.items()}


def print_times(times: dict[str, list[float]]) -> None:
    for name, samples in times.items():
        print(f"{name:32s} median {statistics.median(samples) * 1e3:9.3f} ms   "
              f"mean {statistics.fmean(samples) * 1e3:9.3f} ms   min {min(samples) * 1e3:9.3f} ms")
