"""Benchmark: OnnxSwapper.batch_get against the bare session runs it makes, for growing face counts, and
where the time goes. Each face count has an object of its own, measured while no other runs."""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

from device_work import work_per_call
from figures import Row, Settings, call_settings, figure, print_rows, ratio_row
from timing import DEFAULT_DEVICE, REPOSITORY, Split, measure, milliseconds, milliseconds_interval, nothing, replaced

sys.path.insert(0, str(REPOSITORY / "tests"))

import cupy as cp  # noqa: E402
import lumigrid as px  # noqa: E402
import numpy as np  # noqa: E402
import tessaro.swap  # noqa: E402

from models import swapper_model  # noqa: E402
from tessaro.swap import OnnxSwapper  # noqa: E402

FACE_COUNTS = (1, 16, 64, 256)
MAX_BATCH = 16
# The part of a batch_get split that runs the network, and what a row calls it.
NETWORK_PARTS = {"session.run": "network", "engine run": "engine"}
TITLE = f"OnnxSwapper.batch_get against its bare network runs, trivial network, max_batch {MAX_BATCH}"


def bare_runs(swapper: OnnxSwapper, faces: list[cp.ndarray], latent: np.ndarray, max_batch: int):
    """The session runs that batch_get makes for these faces, on host chunks prepared beforehand."""
    device_batch = px.images_to_batch(
        faces,
        scalefactor=1.0 / swapper.input_std,
        size=swapper.input_size,
        mean=swapper.input_mean,
        swap_rb=True,
        layout="HWC",
    )
    batch = px.to_numpy(device_batch)
    target, source = swapper.input_names
    chunks = [
        (batch[start : start + max_batch], np.repeat(latent[np.newaxis], len(batch[start : start + max_batch]), 0))
        for start in range(0, len(batch), max_batch)
    ]

    def run() -> None:
        for faces_part, latent_part in chunks:
            swapper.session.run(swapper.output_names, {target: faces_part, source: latent_part})

    return run


def batch_get_split(swapper: OnnxSwapper, batch_get, calls: int) -> dict[str, float]:
    """Seconds per batch_get call in the helper package's calls, the network runs, and the rest."""
    split = Split()
    timed_px = split.timed_functions(px, ["images_to_batch", "batch_to_images", "to_numpy"])
    with replaced(tessaro.swap, "px", timed_px), replaced(swapper, "session", split.timed_runs(swapper.session)):
        return split.per_call(batch_get, calls)


def faces_in_runs(count: int, max_batch: int) -> str:
    runs = math.ceil(count / max_batch)
    return f"{count:3d} face{'s' * (count > 1)} in {runs:2d} run{'s' * (runs > 1)}"


def measure_count(swapper: OnnxSwapper, count: int, settings: Settings, max_batch: int = MAX_BATCH) -> Row:
    """One face count's row, with its numbers for the plot."""
    width, height = swapper.input_size
    rng = np.random.default_rng(count)
    latent = rng.standard_normal(512).astype(np.float32)
    device_latent = cp.asarray(latent)
    faces = [cp.asarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8)) for _ in range(count)]

    def batch_get():
        return swapper.batch_get(faces, device_latent, max_batch)

    rounds = measure(
        [("bare", nothing, bare_runs(swapper, faces, latent, max_batch)), ("batch_get", nothing, batch_get)], settings
    )
    split = batch_get_split(swapper, batch_get, settings.calls)
    return batch_get_row(swapper, count, max_batch, batch_get, rounds, ("bare", "bare runs"), split, "session.run")


def batch_get_row(
    swapper, count: int, max_batch: int, batch_get, rounds, bare: tuple[str, str], split: dict[str, float], network: str
) -> Row:
    """One face count's row: `rounds` of batch_get against its bare network runs (`bare`: their variant's name and
    what the row calls them), with batch_get's time in each part of `split`, the network's part (`network`) first."""
    bare_variant, bare_name = bare
    ours = rounds.difference("batch_get", bare_variant)
    # The parts come from a timed pass of their own (its calls wrapped in timers), so they add up to that pass's
    # time a call, which is given with them, not to the rounds' median.
    split_seconds = sum(split.values())
    network_seconds = split.pop(network)
    work = work_per_call(batch_get)
    return ratio_row(
        f"{faces_in_runs(count, max_batch)}: batch_get / {bare_name}",
        rounds.ratio("batch_get", bare_variant),
        f"{rounds.median('batch_get') * 1e3:.3f} ms a call, ours {milliseconds_interval(ours.scaled(1 / count))} "
        f"a face; a timed pass of {split_seconds * 1e3:.3f} ms a call splits into: {NETWORK_PARTS[network]} "
        f"{network_seconds * 1e3:.3f} ms, {milliseconds(split)}",
        whole_over_part=True,
        values=dict(
            series=type(swapper).__name__,
            faces=count,
            seconds=rounds.median("batch_get"),
            bare_seconds=rounds.median(bare_variant),
            operations=None if work is None else work.operations,
        ),
    )


def measure_counts(make_swapper, settings: Settings, max_batch: int = MAX_BATCH) -> list[Row]:
    """One row per face count, each with a swapper of its own: an object that served another count would
    re-make what depends on it first. The swapper of one count is gone before the next count's is made,
    so that no idle session's threads compete with the one measured."""
    return [measure_count(make_swapper(), count, settings, max_batch) for count in FACE_COUNTS]


@figure(TITLE, order=30)
def swapper_batch_get(settings: Settings) -> list[Row]:
    return measure_counts(lambda: OnnxSwapper(model_bytes=swapper_model(), device=settings.device), settings)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", type=Path, help="a swap model (default: the generated test swapper)")
    parser.add_argument("--device", default=DEFAULT_DEVICE)
    parser.add_argument("--max-batch", type=int, default=MAX_BATCH)
    arguments, settings = call_settings(parser)
    if arguments.max_batch < 1:
        parser.error("--max-batch must be at least 1")

    def make_swapper() -> OnnxSwapper:
        if arguments.model:
            return OnnxSwapper(model_path=str(arguments.model), device=arguments.device)
        return OnnxSwapper(model_bytes=swapper_model(), device=arguments.device)

    title = (
        f"OnnxSwapper.batch_get against its bare network runs; model "
        f"{arguments.model or 'generated test swapper'}, device {arguments.device}, max_batch {arguments.max_batch}"
    )
    print_rows(title, measure_counts(make_swapper, settings, arguments.max_batch))


if __name__ == "__main__":
    main()
