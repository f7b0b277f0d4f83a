"""Benchmark: `tessaro swap` against the plain host pipeline a user would write for the same job (plain_pipeline.py:
ONNX Runtime, OpenCV, PyAV), on the demo video and on the 29-face photograph, with the same models, threshold,
crop size, batch sizes, encoder settings and ONNX Runtime threads. The two take turns, run by run."""

from __future__ import annotations

import contextlib
import importlib.util
import io
import statistics
import sys
import tempfile
import time
from pathlib import Path

from figures import Row, Settings, figure, print_program_figure
from timing import REPOSITORY, TESTDATA, configure_onnx_sessions

sys.path.insert(0, str(REPOSITORY / "tools"))

import numpy as np  # noqa: E402

import demo_media  # noqa: E402
from tessaro.cli import main as tessaro  # noqa: E402

TITLE = "tessaro swap against the plain host pipeline (ONNX Runtime, OpenCV, PyAV) on the same job"
PHOTO = TESTDATA / "group_1927.png"
DETECTOR = TESTDATA / "scrfd.onnx"
BATCH_FRAMES = 8
# Both sides' ONNX Runtime sessions; the report's own sessions have as many.
THREADS = 1
# The goal: the command within a fifth of the plain pipeline's time (the most ratio it allows).
GOAL = 1.2


def measure(settings: Settings) -> list[Row]:
    # Here, not at the top: OpenCV comes with the bench extra, and the report runs without it.
    import plain_pipeline

    configure_onnx_sessions(THREADS)
    with tempfile.TemporaryDirectory(prefix="tessaro-bench-") as folder:
        folder = Path(folder)
        video = folder / "demo.mp4"
        frames = demo_media.write_pan_and_zoom_video(PHOTO, video)
        swapper = folder / "swapper.onnx"
        swapper.write_bytes(demo_media.test_swapper())
        latent = demo_media.identity_latent()
        np.save(folder / "latent.npy", latent)
        models = ["--device", settings.device, "--detector", str(DETECTOR), "--swapper", str(swapper)]
        models += ["--latent", str(folder / "latent.npy"), "--quiet"]

        def plain() -> plain_pipeline.PlainSwap:
            # Each run opens its models, as each run of the command does.
            return plain_pipeline.PlainSwap(DETECTOR, swapper, latent, THREADS)

        jobs = {
            f"the demo video ({frames} frames)": (
                ["swap", str(video), "--out", str(folder / "ours.mp4"), "--batch-frames", str(BATCH_FRAMES)],
                lambda: plain_pipeline.swap_video(plain(), video, folder / "plain.mp4", BATCH_FRAMES),
            ),
            # One pass of the detector over the photograph on both sides (the command's default also reads tiles).
            "the 29-face photograph": (
                ["swap", str(PHOTO), "--out", str(folder / "ours.png"), "--tiling", "off"],
                lambda: plain_pipeline.swap_photo(plain(), PHOTO, folder / "plain.png"),
            ),
        }
        return [job_row(label, command + models, peer, settings.runs) for label, (command, peer) in jobs.items()]


def job_row(label: str, command: list[str], peer, runs: int) -> Row:
    def ours() -> None:
        with contextlib.redirect_stdout(io.StringIO()):
            if tessaro(command) != 0:
                raise RuntimeError(f"tessaro {' '.join(command)} failed")

    ours(), peer()
    ratios, our_times, peer_times = [], [], []
    for index in range(max(runs, 3)):
        # Turns taken: A B, then B A.
        order = [("ours", ours), ("peer", peer)][:: 1 if index % 2 == 0 else -1]
        seconds = {}
        for name, call in order:
            start = time.perf_counter()
            call()
            seconds[name] = time.perf_counter() - start
        our_times.append(seconds["ours"])
        peer_times.append(seconds["peer"])
        ratios.append(seconds["ours"] / seconds["peer"])
    ratio = statistics.median(ratios)
    return Row(
        f"{label}: tessaro swap / the plain pipeline",
        ratio,
        f"{statistics.median(our_times):.2f} s against {statistics.median(peer_times):.2f} s, median of "
        f"{len(ratios)} runs each (ratios {min(ratios):.2f} to {max(ratios):.2f}); goal at most {GOAL}",
        values={"ours_seconds": our_times, "peer_seconds": peer_times},
        interval=(min(ratios), max(ratios)),
        rounds=len(ratios),
    )


@figure(TITLE, order=81)
def against_the_peer(settings: Settings) -> list[Row]:
    if not (DETECTOR.is_file() and PHOTO.is_file()):
        return [Row("tessaro swap / the plain pipeline", None, f"skipped: no test data at {TESTDATA}")]
    if importlib.util.find_spec("cv2") is None:
        return [Row("tessaro swap / the plain pipeline", None, "skipped: OpenCV is not installed (the bench extra)")]
    return measure(settings)


def main() -> None:
    print_program_figure(__doc__, TITLE, measure, runs=3, runs_help="timed runs of each side per job")


if __name__ == "__main__":
    main()
