"""Benchmark: TrtSwapper.batch_get against the bare engine runs it makes, for growing face counts, and where
the time goes. Each face count has an object of its own, measured while no other runs."""

from __future__ import annotations

import argparse
import contextlib
import io
import sys
import tempfile
from pathlib import Path

from bench_swapper import batch_get_row
from figures import Row, Settings, call_settings, figure, print_rows
from timing import REPOSITORY, Split, measure, nothing, replaced

sys.path.insert(0, str(REPOSITORY / "tests"))

import cupy as cp  # noqa: E402
import lumigrid as px  # noqa: E402
import numpy as np  # noqa: E402
import tessaro.swap  # noqa: E402

from models import swapper_model  # noqa: E402
from tessaro.swap import TrtSwapper  # noqa: E402

FACE_COUNTS = (1, 16, 64, 256)
MAX_BATCH = 16
TITLE = f"TrtSwapper.batch_get against its bare engine runs, trivial network, max_batch {MAX_BATCH}"


def bare_engine_runs(swapper: TrtSwapper, count: int, max_batch: int):
    """The engine runs that batch_get makes for `count` faces, on the swapper's own context as a call of
    batch_get for that count leaves it: the input shapes set and every buffer bound."""
    chunks = [min(max_batch, count - start) for start in range(0, count, max_batch)]
    if len(set(chunks)) > 1:
        raise ValueError(f"{count} faces in chunks of {max_batch} need more than one chunk size: {chunks}")

    def run() -> None:
        for _ in chunks:
            swapper.ctx.execute_async_v3(swapper.stream.ptr)
            swapper.stream.synchronize()

    return run


class _TimedContext:
    """The swapper's execution context with its engine run (queued) timed as "engine run"."""

    def __init__(self, split: Split, ctx) -> None:
        self._ctx = ctx
        self.execute_async_v3 = split.timed("engine run", ctx.execute_async_v3)

    def __getattr__(self, name: str):
        return getattr(self._ctx, name)


class _TimedStream:
    """The swapper's stream with its wait for the engine run timed as "engine run"; what orders the run after
    the caller's stream (events) passes through."""

    def __init__(self, split: Split, stream) -> None:
        self._stream = stream
        self.synchronize = split.timed("engine run", stream.synchronize)

    def __getattr__(self, name: str):
        return getattr(self._stream, name)


def batch_get_split(swapper: TrtSwapper, batch_get, calls: int) -> dict[str, float]:
    """Seconds per batch_get call in the helper package's calls, the engine runs, and the rest."""
    split = Split()
    timed_px = split.timed_functions(px, ["images_to_batch", "batch_to_images"])
    ctx, stream = _TimedContext(split, swapper.ctx), _TimedStream(split, swapper.stream)
    with replaced(tessaro.swap, "px", timed_px), replaced(swapper, "ctx", ctx), replaced(swapper, "stream", stream):
        return split.per_call(batch_get, calls)


def measure_count(swapper: TrtSwapper, count: int, settings: Settings, max_batch: int = MAX_BATCH) -> Row:
    """One face count's row, with its numbers for the plot."""
    rng = np.random.default_rng(count)
    device_latent = cp.asarray(rng.standard_normal(512).astype(np.float32))
    faces = [cp.asarray(rng.integers(0, 256, (swapper.patch, swapper.patch, 3), dtype=np.uint8)) for _ in range(count)]

    def batch_get():
        return swapper.batch_get(faces, device_latent, max_batch)

    # One call first: the bare runs then find the context and buffers as batch_get leaves them.
    batch_get()
    rounds = measure(
        [("bare engine runs", nothing, bare_engine_runs(swapper, count, max_batch)), ("batch_get", nothing, batch_get)],
        settings,
    )
    split = batch_get_split(swapper, batch_get, settings.calls)
    return batch_get_row(
        swapper, count, max_batch, batch_get, rounds, ("bare engine runs", "bare engine runs"), split, "engine run"
    )


def measure_counts(model_path: Path, settings: Settings, max_batch: int = MAX_BATCH) -> list[Row]:
    """One row per face count, each with a swapper of its own: one that served another count would re-make
    its buffers first. The swapper of one count is gone before the next count's is made."""
    rows = []
    for count in FACE_COUNTS:
        # The set-ups and the engine build print; the figures are the rows.
        with contextlib.redirect_stdout(io.StringIO()):
            swapper = TrtSwapper(model_path=str(model_path))
        rows.append(measure_count(swapper, count, settings, max_batch))
        del swapper
    return rows


@figure(TITLE, order=31)
def trt_swapper_batch_get(settings: Settings) -> list[Row]:
    with tempfile.TemporaryDirectory(prefix="tessaro-bench-") as folder:
        path = Path(folder) / "swapper.onnx"
        path.write_bytes(swapper_model())
        return measure_counts(path, settings)


def main() -> None:
    _, settings = call_settings(argparse.ArgumentParser(description=__doc__))
    print_rows(TITLE, trt_swapper_batch_get(settings))


if __name__ == "__main__":
    main()
