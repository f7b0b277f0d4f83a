"""Benchmark: `tessaro swap` on the demo video, frames per second by stage (decode, detect, align, swap, paste,
encode); and alignment and paste-back as device passes against the host code the demo used before, on the 29
faces of the group photograph, with their device operations for 1 face and for 29."""

from __future__ import annotations

import argparse
import contextlib
import io
import sys
import tempfile
import time
from pathlib import Path

from device_work import work_per_call
from figures import Row, Settings, figure, print_rows
from timing import DEFAULT_DEVICE, REPOSITORY, TESTDATA, medians, nothing, seconds_per_call

sys.path.insert(0, str(REPOSITORY / "tools"))
sys.path.insert(0, str(REPOSITORY / "bench"))

import av  # noqa: E402
import cupy as cp  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import demo_media  # noqa: E402
import host_face_alignment  # noqa: E402
from tessaro.cli import main as tessaro  # noqa: E402
from tessaro.cli.video import EXACT_CONVERSION, FRAME_FORMAT, rewrite_video  # noqa: E402
from tessaro.detection import OnnxDetector  # noqa: E402
from tessaro.faces import align_faces, find_faces, paste_faces  # noqa: E402
from tessaro.swap import OnnxSwapper  # noqa: E402

TITLE = "tessaro swap on the demo video (960x540, 48 frames): share of the time and frames per second by stage"
ALIGN_TITLE = "alignment and paste-back on the group photograph's faces: device passes against the host code"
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
            part = swapped[start:start + len(faces)]
            start += len(faces)
            results.append(self._timed("paste", lambda: paste_faces(frame, faces, part)) if len(faces) else frame)
        return [cp.asnumpy(frame) for frame in results]


def decode_seconds(video: Path) -> float:
    start = time.perf_counter()
    with av.open(str(video)) as container:
        for frame in container.decode(video=0):
            frame.to_ndarray(format=FRAME_FORMAT, interpolation=EXACT_CONVERSION)
    return time.perf_counter() - start


def measure(settings: Settings) -> list[Row]:
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        video = folder / "demo.mp4"
        frames = demo_media.write_pan_and_zoom_video(TESTDATA / "group_1927.png", video)
        (folder / "swapper.onnx").write_bytes(demo_media.test_swapper())
        np.save(folder / "latent.npy", demo_media.identity_latent())
        command = ["swap", str(video), "--out", str(folder / "out.mp4"), "--quiet", "--device", settings.device,
                   "--detector", str(TESTDATA / "scrfd.onnx"), "--swapper", str(folder / "swapper.onnx"),
                   "--latent", str(folder / "latent.npy"), "--batch-frames", str(BATCH_FRAMES)]
        with contextlib.redirect_stdout(io.StringIO()):
            detector = OnnxDetector(model_path=str(TESTDATA / "scrfd.onnx"), device=settings.device)
            swapper = OnnxSwapper(model_path=str(folder / "swapper.onnx"), device=settings.device)
        staged = _StagedSwap(detector, swapper, cp.asarray(demo_media.identity_latent()))
        command_seconds, staged_seconds, decoding = [], [], []
        for _ in range(settings.runs):
            start = time.perf_counter()
            if tessaro(command) != 0:
                raise RuntimeError(f"tessaro {' '.join(command)} failed")
            command_seconds.append(time.perf_counter() - start)
            start = time.perf_counter()
            rewrite_video(video, folder / "staged.mp4", staged, BATCH_FRAMES)
            staged_seconds.append(time.perf_counter() - start)
            decoding.append(decode_seconds(video))
    runs = settings.runs
    whole = min(command_seconds)
    staged_total = sum(staged_seconds) / runs
    seconds = {stage: staged.seconds[stage] / runs for stage in STAGES if stage not in ("decode", "encode")}
    seconds["decode"] = sum(decoding) / runs
    # What the staged pass spent outside the face work and the decoding: encoding, remuxing the sound, copies.
    seconds["encode"] = staged_total - sum(seconds.values())
    rows = [Row("whole command / its stages added up", whole / staged_total,
                f"{frames / whole:.1f} frames/s for the command ({whole:.2f} s, its set-up included), "
                f"{frames / staged_total:.1f} frames/s for the stages")]
    for stage in STAGES:
        rows.append(Row(f"{stage}: share of the time", seconds[stage] / staged_total,
                        f"{frames / seconds[stage]:.1f} frames/s ({seconds[stage] / frames * 1e3:.2f} ms a frame)"))
    return rows


def measure_alignment(settings: Settings) -> list[Row]:
    rgb = np.asarray(Image.open(TESTDATA / "group_1927.png").convert("RGB"))
    image = cp.asarray(np.ascontiguousarray(rgb[..., ::-1]))
    with contextlib.redirect_stdout(io.StringIO()):
        detector = OnnxDetector(model_path=str(TESTDATA / "scrfd.onnx"), device=settings.device)
        swapper = OnnxSwapper(model_bytes=demo_media.test_swapper(), device=settings.device)
    faces = find_faces(detector, image)
    aligned = align_faces(image, faces)
    swapped = swapper.batch_get(list(aligned.crops), cp.asarray(demo_media.identity_latent()))
    host_aligned = host_face_alignment.align_faces(image, [face.landmarks for face in faces])
    calls = max(1, settings.calls // 4)
    times = medians(seconds_per_call([
        ("device align", nothing, lambda: align_faces(image, faces)),
        ("host align", nothing, lambda: host_face_alignment.align_faces(image, [face.landmarks for face in faces])),
        ("device paste", nothing, lambda: paste_faces(image, aligned, swapped)),
        ("host paste", nothing, lambda: host_face_alignment.paste_faces(image, host_aligned, swapped)),
    ], calls=calls, warmup=1))
    aligned_one = align_faces(image, faces[:1])
    rows = []
    for step, device_call, one_face in (
        ("align", lambda: align_faces(image, faces), lambda: align_faces(image, faces[:1])),
        ("paste", lambda: paste_faces(image, aligned, swapped), lambda: paste_faces(image, aligned_one, swapped[:1])),
    ):
        rows.append(Row(f"{step} {len(faces)} faces: host code / device pass",
                        times[f"host {step}"] / times[f"device {step}"],
                        f"host {times[f'host {step}'] * 1e3:.1f} ms, device {times[f'device {step}'] * 1e3:.1f} ms"))
        many, one = work_per_call(device_call), work_per_call(one_face)
        if many is None:
            rows.append(Row(f"{step}: device operations, {len(faces)} faces / 1 face", None,
                            "device work not counted (this CuPy has no counter)"))
        else:
            rows.append(Row(f"{step}: device operations, {len(faces)} faces / 1 face", many.operations / one.operations,
                            f"{many.operations} and {one.operations} operations"))
    return rows


@figure(TITLE, order=80)
def command_stages(settings: Settings) -> list[Row]:
    if not (TESTDATA / "scrfd.onnx").is_file():
        return [Row("tessaro swap by stage", None, f"skipped: no test data at {TESTDATA}")]
    return measure(settings)


@figure(ALIGN_TITLE, order=81)
def alignment_against_host(settings: Settings) -> list[Row]:
    if not (TESTDATA / "scrfd.onnx").is_file():
        return [Row("alignment against host code", None, f"skipped: no test data at {TESTDATA}")]
    return measure_alignment(settings)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=2, help="timed passes over the video")
    parser.add_argument("--calls", type=int, default=8, help="timed calls of each alignment variant")
    arguments = parser.parse_args()
    settings = Settings(calls=arguments.calls, warmup=1, device=DEFAULT_DEVICE, runs=arguments.runs)
    print_rows(TITLE, measure(settings))
    print_rows(ALIGN_TITLE, measure_alignment(settings))


if __name__ == "__main__":
    main()
