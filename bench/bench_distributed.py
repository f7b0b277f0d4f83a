"""Benchmark: the demo video swapped on a Ray instance of this machine by 1, 2 and 4 workers, each on the same
number of cores with ONNX Runtime held to as many threads, against the local run on those threads: Ray's own
cost and the scaling efficiency (N workers against N times one), of whole runs and of the segments' work.

A whole run pays a fixed time beside the frames: Ray Data starts its pool, each worker starts a process and
opens its models, and the segments are joined at the end. It does not shrink with more workers, so the whole
runs' efficiency falls with the number of workers as the video gets shorter; the segments' rate (the frames of
the segments finished after the first wave, one segment a worker, over the time from that wave to the last
segment) leaves it out, and the fixed time is given in seconds."""

from __future__ import annotations

import contextlib
import dataclasses
import io
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from figures import Row, Settings, figure, print_program_figure
from timing import HOST_MEMORY_POOLED, REPOSITORY, STANDINS_IN_USE, TESTDATA

sys.path.insert(0, str(REPOSITORY / "tools"))
BENCH = str(REPOSITORY / "bench")

import av  # noqa: E402

import demo_media  # noqa: E402

TITLE = (
    "tessaro swap --ray on the demo video there and back four times (960x540, 384 frames, 32 segments): frames "
    "per second of 1, 2 and 4 workers on the same cores each"
)
WORKER_COUNTS = (1, 2, 4)
CORES_PER_WORKER = 2
BATCH_FRAMES = 8
PASSES = 4
# A keyframe every 12 frames, a segment from each: 32 segments, 8 for each of 4 workers.
KEYFRAME_INTERVAL = 12
SEGMENT_SECONDS = KEYFRAME_INTERVAL / demo_media.VIDEO_FRAME_RATE
# Ray's read and write tasks take cores beside the workers'.
SPARE_CPUS = 2
MAX_RUNS = 2


def write_bench_video(folder: Path) -> tuple[Path, int]:
    """The demo's pan-and-zoom video there and back again, PASSES times, with a keyframe every KEYFRAME_INTERVAL
    frames: long enough that starting the workers is a small part of the run."""
    demo = folder / "demo.mp4"
    demo_media.write_pan_and_zoom_video(TESTDATA / "group_1927.png", demo)
    with av.open(str(demo)) as container:
        frames = [frame.to_ndarray(format="rgb24") for frame in container.decode(video=0)]
    frames = (frames + frames[::-1]) * PASSES
    video = folder / "bench.mp4"
    with av.open(str(video), "w") as output:
        stream = output.add_stream("libx264", rate=demo_media.VIDEO_FRAME_RATE)
        stream.codec_context.width, stream.codec_context.height = demo_media.VIDEO_SIZE
        stream.codec_context.pix_fmt = "yuv420p"
        stream.codec_context.options = {
            "crf": "18",
            "g": str(KEYFRAME_INTERVAL),
            "keyint_min": str(KEYFRAME_INTERVAL),
            "sc_threshold": "0",
        }
        for rgb in frames:
            output.mux(stream.encode(av.VideoFrame.from_ndarray(rgb, format="rgb24")))
        output.mux(stream.encode(None))
    return video, len(frames)


def local_seconds(video: Path, out: Path, models) -> float:
    """The local run, in a process of its own on the same threads as a worker: ONNX Runtime's as the worker
    holds them, and NumPy's as Ray sets them for a worker of CORES_PER_WORKER cores (OMP_NUM_THREADS)."""
    environment = {**os.environ, "OMP_NUM_THREADS": str(CORES_PER_WORKER)}
    child = (
        f"import sys; sys.path.insert(0, {BENCH!r}); import pickle, bench_distributed; "
        f"print(bench_distributed.swap_locally(pickle.loads({pickle.dumps((video, out, models))!r})))"
    )
    finished = subprocess.run(
        [sys.executable, "-c", child], env=environment, capture_output=True, text=True, check=False
    )
    if finished.returncode != 0:
        raise RuntimeError(f"the local run failed:\n{finished.stderr}")
    return float(finished.stdout.splitlines()[-1])


def swap_locally(arguments: tuple[Path, Path, object]) -> float:
    """Seconds to open the models and swap every frame of the video in order, as `tessaro swap` does."""
    from tessaro.distributed._models import open_face_swapper
    from tessaro.faces import HostFrameSwapper
    from tessaro.media.video import rewrite_video

    video, out, models = arguments
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        rewrite_video(video, out, HostFrameSwapper(open_face_swapper(models)), BATCH_FRAMES)
    return time.perf_counter() - start


@dataclasses.dataclass(frozen=True)
class ClusterRun:
    seconds: float  # the whole run, from the call to the joined video
    segment_rate: float  # frames per second of the segments finished after the first wave


def cluster_run(video: Path, out: Path, models, workers: int) -> ClusterRun:
    from tessaro.distributed import WorkerResources, swap_video

    resources = WorkerResources({"num_cpus": CORES_PER_WORKER}, models.device, CORES_PER_WORKER)
    start = time.perf_counter()
    finished = [
        (time.perf_counter(), done.frames)
        for done in swap_video(
            video,
            out,
            models,
            workers=workers,
            resources=resources,
            batch_frames=BATCH_FRAMES,
            segment_seconds=SEGMENT_SECONDS,
        )
    ]
    seconds = time.perf_counter() - start
    # The first wave, one segment a worker, ends when every worker has started and opened its models.
    first_wave_end = finished[workers - 1][0]
    later = finished[workers:]
    return ClusterRun(seconds, sum(frames for _, frames in later) / (later[-1][0] - first_wave_end))


def measure(settings: Settings) -> list[Row]:
    import ray
    import ray.data

    from tessaro.distributed import SwapModels

    load = os.getloadavg()[0]
    runtime_env: dict = {}
    if STANDINS_IN_USE:
        runtime_env["env_vars"] = {"PYTHONPATH": os.pathsep.join([str(REPOSITORY / "testing" / "standins"), BENCH])}
    if HOST_MEMORY_POOLED:
        # Each worker's memory kept as the local run's is (see memory_pool), set as the worker starts.
        runtime_env["worker_process_setup_hook"] = "memory_pool.keep_freed_host_memory"
    ray.init(
        num_cpus=max(WORKER_COUNTS) * CORES_PER_WORKER + SPARE_CPUS,
        include_dashboard=False,
        log_to_driver=False,
        logging_level="WARNING",
        runtime_env=runtime_env,
    )
    ray.data.DataContext.get_current().enable_progress_bars = False
    try:
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            video, frames = write_bench_video(folder)
            (folder / "swapper.onnx").write_bytes(demo_media.test_swapper())
            models = SwapModels(
                detector=TESTDATA / "scrfd.onnx",
                swapper=folder / "swapper.onnx",
                latent=demo_media.identity_latent(),
                backend="onnx",
                device=settings.device,
                onnx_threads=CORES_PER_WORKER,
            )
            local: list[float] = []
            runs: dict[int, list[ClusterRun]] = {count: [] for count in WORKER_COUNTS}
            # A run swaps the video eight times over, a minute or more on CPUs: two runs are enough to take turns.
            for _ in range(min(settings.runs, MAX_RUNS)):
                local.append(local_seconds(video, folder / "local.mp4", models))
                for count in WORKER_COUNTS:
                    runs[count].append(cluster_run(video, folder / f"cluster-{count}.mp4", models, count))
    finally:
        ray.shutdown()
    local_fps = frames / statistics.median(local)
    fps = {count: frames / statistics.median(run.seconds for run in done) for count, done in runs.items()}
    # Run by run (each cluster run beside the local run of its turn): the spread of a figure over the runs, which
    # is its interval here; a figure whose spread holds 1 is not told apart from 1 by these runs.
    against_local = [local_seconds / run.seconds for local_seconds, run in zip(local, runs[1], strict=True)]
    rate = {count: statistics.median(run.segment_rate for run in done) for count, done in runs.items()}
    after = os.getloadavg()[0]
    machine = f"load average {load:.1f} before, {after:.1f} after, {os.cpu_count()} cores"
    rows = [
        Row(
            f"1 worker / the local run, {CORES_PER_WORKER} threads each",
            statistics.median(against_local),
            f"{fps[1]:.2f} against {local_fps:.2f} frames/s: Ray's own cost "
            f"{_resolved(against_local, lambda ratio: f'{(1 - ratio) * 100:+.0f}%')} ({machine})",
            values={"frames per second": {"local": local_fps, **{str(count): fps[count] for count in fps}}},
            interval=(min(against_local), max(against_local)),
            rounds=len(against_local),
        ),
        Row(
            "1 worker's segments / the local run",
            rate[1] / local_fps,
            f"{rate[1]:.2f} frames/s after the first segment against {local_fps:.2f} for the whole local run: "
            "Ray's cost in the work, without the start and the join",
        ),
    ]
    for count in WORKER_COUNTS[1:]:
        efficiency = [one.seconds / (count * many.seconds) for one, many in zip(runs[1], runs[count], strict=True)]
        rows.append(
            Row(
                f"{count} workers / {count} x 1 worker, whole runs (scaling efficiency)",
                statistics.median(efficiency),
                f"{fps[count]:.2f} frames/s on {count * CORES_PER_WORKER} cores; "
                f"{_resolved(efficiency, lambda ratio: f'{ratio:.2f}')}",
                interval=(min(efficiency), max(efficiency)),
                rounds=len(efficiency),
            )
        )
        rows.append(
            Row(
                f"{count} workers / {count} x 1 worker, the segments' work",
                rate[count] / (count * rate[1]),
                f"{rate[count]:.2f} against {rate[1]:.2f} frames/s after the first wave",
            )
        )
    # What a run takes beside its frames at the segments' rate: the start of the pool and the join.
    fixed = ", ".join(
        f"{count} {'workers' if count > 1 else 'worker'} {frames / fps[count] - frames / rate[count]:.1f} s "
        f"of {frames / fps[count]:.1f} s"
        for count in WORKER_COUNTS
    )
    rows.append(Row("the start and the join of a run, in seconds", None, fixed))
    return rows


def _resolved(ratios: list[float], shown) -> str:
    """A ratio over runs as `shown` gives it, or that its runs do not tell it apart from 1 (one run cannot)."""
    if len(ratios) < 2 or min(ratios) <= 1 <= max(ratios):
        return f"not told apart from 1 by {len(ratios)} run{'s' * (len(ratios) > 1)} (they spread over it)"
    return f"{shown(statistics.median(ratios))} (median of {len(ratios)} runs)"


@figure(TITLE, order=95)
def cluster_scaling(settings: Settings) -> list[Row]:
    if not (TESTDATA / "scrfd.onnx").is_file():
        return [Row("1 worker / the local run", None, f"skipped: no test data at {TESTDATA}")]
    if (os.cpu_count() or 1) < max(WORKER_COUNTS) * CORES_PER_WORKER + SPARE_CPUS:
        return [
            Row(
                "1 worker / the local run",
                None,
                f"skipped: {max(WORKER_COUNTS)} workers of {CORES_PER_WORKER} cores need more than "
                f"{os.cpu_count()} cores",
            )
        ]
    return measure(settings)


def main() -> None:
    print_program_figure(__doc__, TITLE, measure, runs=1, runs_help="timed runs of each variant, taking turns")


if __name__ == "__main__":
    main()
