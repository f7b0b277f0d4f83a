"""Benchmark: `tessaro swap` on the demo video, frames per second by stage (decode, detect, align, swap, paste,
encode). bench_pipeline.py measures alignment and paste-back against the host code they replace."""

from __future__ import annotations

import contextlib
import io
import sys
import tempfile
import time
from pathlib import Path

from figures import Row, Settings, figure, print_program_figure
from timing import REPOSITORY, TESTDATA

sys.path.insert(0, str(REPOSITORY / "tools"))

import av  # noqa: E402
import cupy as cp  # noqa: E402
import numpy as np  # noqa: E402

import demo_media  # noqa: E402
from tessaro.cli import main as tessaro  # noqa: E402
from tessaro.media.video import rewrite_video, to_image  # noqa: E402
from bench_video_chain import encoding_seconds  # noqa: E402
from tessaro.detection import OnnxDetector  # noqa: E402
from tessaro.faces import align_faces, find_faces, paste_faces  # noqa: E402
from tessaro.swap import OnnxSwapper  # noqa: E402

TITLE = "tessaro swap on the demo video (960x540, 48 frames): share of the time and frames per second by stage"
BATCH_FRAMES = 8
STAGES = ("decode", "detect", "align", "swap", "paste", "encode")


class _StagedSwap:
    """FaceSwapper's steps for a batch of frames, each timed: the same calls, in the same order."""

    def __init__(self, detector, swapper, latent) -> None:
        self.detector, self.swapper, self.latent = detector, swapper, latent
        self.seconds = dict.fromkeys(STAGES, 0.0)

    def _timed(self, stage: str, work):
        start = time.perf_counter()
        result = work()
        cp.cuda.get_current_stream().synchronize()
        self.seconds[stage] += time.perf_counter() - start
        return result

    def __call__(self, frames_bgr: list[np.ndarray]) -> list[np.ndarray]:
        frames = [cp.asarray(frame) for frame in frames_bgr]
        found = self._timed("detect", lambda: [find_faces(self.detector, frame) for frame in frames])
        aligned = self._timed("align", lambda: [align_faces(frame, faces) for frame, faces in zip(frames, found)])
        crops = [crop for faces in aligned for crop in faces.crops]
        swapped = self._timed("swap", lambda: self.swapper.batch_get(crops, self.latent) if crops else [])
        results, start = [], 0
        for frame, faces in zip(frames, aligned):
            part = swapped[start : start + len(faces)]
            start += len(faces)
            results.append(self._timed("paste", lambda: paste_faces(frame, faces, part)) if len(faces) else frame)
        return [cp.asnumpy(frame) for frame in results]


def decode_seconds(video: Path) -> float:
    start = time.perf_counter()
    with av.open(str(video)) as container:
        for frame in container.decode(video=0):
            to_image(frame)
    return time.perf_counter() - start


def measure(settings: Settings) -> list[Row]:
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        video = folder / "demo.mp4"
        frames = demo_media.write_pan_and_zoom_video(TESTDATA / "group_1927.png", video)
        (folder / "swapper.onnx").write_bytes(demo_media.test_swapper())
        np.save(folder / "latent.npy", demo_media.identity_latent())
        command = [
            "swap",
            str(video),
            "--out",
            str(folder / "out.mp4"),
            "--quiet",
            "--device",
            settings.device,
            "--detector",
            str(TESTDATA / "scrfd.onnx"),
            "--swapper",
            str(folder / "swapper.onnx"),
            "--latent",
            str(folder / "latent.npy"),
            "--batch-frames",
            str(BATCH_FRAMES),
        ]
        with contextlib.redirect_stdout(io.StringIO()):
            detector = OnnxDetector(model_path=str(TESTDATA / "scrfd.onnx"), device=settings.device)
            swapper = OnnxSwapper(model_path=str(folder / "swapper.onnx"), device=settings.device)
        staged = _StagedSwap(detector, swapper, cp.asarray(demo_media.identity_latent()))
        command_seconds, staged_seconds, decoding, encoding = [], [], [], []
        for _ in range(settings.runs):
            start = time.perf_counter()
            if tessaro(command) != 0:
                raise RuntimeError(f"tessaro {' '.join(command)} failed")
            command_seconds.append(time.perf_counter() - start)
            start = time.perf_counter()
            rewrite_video(video, folder / "staged.mp4", staged, BATCH_FRAMES)
            staged_seconds.append(time.perf_counter() - start)
            decoding.append(decode_seconds(video))
            encoding.append(encoding_seconds(video, folder / "encoded.mp4"))
    runs = settings.runs
    whole = min(command_seconds)
    seconds = {stage: staged.seconds[stage] / runs for stage in STAGES if stage not in ("decode", "encode")}
    # The face work runs in the command's thread, step after step; decoding and encoding in threads beside it
    # (each with its conversion), timed on their own.
    face_work = sum(seconds.values())
    seconds["decode"] = min(decoding)
    seconds["encode"] = min(encoding)
    added_up = sum(seconds.values())
    slowest = max(face_work, seconds["decode"], seconds["encode"])
    rows = [
        Row(
            "whole command / its slowest stage",
            whole / slowest,
            f"{frames / whole:.1f} frames/s for the command ({whole:.2f} s, its set-up included); the slowest "
            f"stage, the face work, {frames / face_work:.1f} frames/s; near 1 where decoding and encoding overlap it",
            whole_over_part=True,
        ),
        Row(
            "whole command / its stages added up",
            whole / added_up,
            f"{frames / added_up:.1f} frames/s for the stages one after another: below 1 as far as they overlap",
        ),
    ]
    for stage in STAGES:
        rows.append(
            Row(
                f"{stage}: share of the stages added up",
                seconds[stage] / added_up,
                f"{frames / seconds[stage]:.1f} frames/s ({seconds[stage] / frames * 1e3:.2f} ms a frame)",
            )
        )
    return rows


@figure(TITLE, order=80)
def command_stages(settings: Settings) -> list[Row]:
    if not (TESTDATA / "scrfd.onnx").is_file():
        return [Row("tessaro swap by stage", None, f"skipped: no test data at {TESTDATA}")]
    return measure(settings)


def main() -> None:
    print_program_figure(__doc__, TITLE, measure, runs=2, runs_help="timed passes over the video")


if __name__ == "__main__":
    main()
