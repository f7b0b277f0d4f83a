"""Benchmark: the device work of each call (operations, which are kernels on a GPU, new buffers, copies each
way between host and device) beside the least that the call's behaviour allows; counted, not timed."""

from __future__ import annotations

import contextlib
import io
import shutil
import sys
import tempfile
from pathlib import Path

from device_work import (
    WorkPerCall,
    least_detector_forward,
    least_onnx_swapper_batch_get,
    least_trt_swapper_batch_get,
    least_trt_swapper_forward,
    work_per_call,
)
from figures import Row, Settings, figure, print_rows
from timing import DEFAULT_DEVICE, REPOSITORY, TESTDATA

sys.path.insert(0, str(REPOSITORY / "tests"))

import cupy as cp  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from models import swapper_model  # noqa: E402
from tessaro.detection import OnnxDetector, TrtDetector  # noqa: E402
from tessaro.faces import FaceSwapper, letterbox  # noqa: E402
from tessaro.swap import OnnxSwapper, TrtSwapper  # noqa: E402

MODEL = TESTDATA / "scrfd.onnx"
IMAGE = TESTDATA / "group_1927.png"
THRESHOLD = 0.5
FACE_COUNTS = (1, 16, 256)
MAX_BATCH = 16
TITLE = (
    "device work per call against the least the behaviour allows (operations: kernels on a GPU; a ratio "
    "above 1 is work of ours)"
)
COLUMNS = ("operations", "allocations", "to_device", "to_host")


def work_row(label: str, call, least: WorkPerCall) -> Row:
    """The work of a call made again after a first one, beside the least; the ratio is of the operations."""
    call()
    work = work_per_call(call)
    if work is None:
        return Row(label, None, "not counted: this CuPy has no device-work counter")
    cells = "  ".join(
        f"{name.replace('_', ' ')} {getattr(work, name):4d} (least {getattr(least, name):4d})" for name in COLUMNS
    )
    below = [name for name in COLUMNS if getattr(work, name) < getattr(least, name)]
    if below:
        cells = f"below the least in {', '.join(below)}: the least is counted wrong; {cells}"
    ratio = work.operations / least.operations
    return Row(
        label,
        ratio,
        cells,
        values={name: [getattr(work, name), getattr(least, name)] for name in COLUMNS},
        interval=(ratio, ratio),
        whole_over_part=True,
    )


def detector_rows(folder: Path, device: str) -> list[Row]:
    shutil.copyfile(MODEL, folder / MODEL.name)
    onnx = OnnxDetector(model_path=str(MODEL), device=device)
    trt = TrtDetector(model_path=str(folder / MODEL.name))
    bgr = np.asarray(Image.open(IMAGE).convert("RGB"))[..., ::-1]
    image = letterbox(cp.asarray(bgr), onnx.input_size)[0]
    rows = []
    for name, detector, on_device in (("OnnxDetector", onnx, False), ("TrtDetector", trt, True)):
        scores, _, _ = detector.forward(image, THRESHOLD)
        least = least_detector_forward(
            [len(stride) for stride in scores], bool(detector.use_kps), len(detector.output_names), on_device
        )
        rows.append(
            work_row(f"{name}.forward, real model, 640x640", lambda d=detector: d.forward(image, THRESHOLD), least)
        )
    return rows


def swapper_rows(folder: Path, device: str) -> list[Row]:
    path = folder / "swapper.onnx"
    path.write_bytes(swapper_model())
    rng = np.random.default_rng(0)
    latent = cp.asarray(rng.standard_normal(512).astype(np.float32))
    rows = []
    for count in FACE_COUNTS:
        faces = [cp.asarray(rng.integers(0, 256, (128, 128, 3), dtype=np.uint8)) for _ in range(count)]
        faces_text = f"{count} face{'s' * (count > 1)}"
        # Each count has swappers of its own: one that served another count would re-make its buffers first.
        onnx, trt = OnnxSwapper(model_bytes=path.read_bytes(), device=device), TrtSwapper(model_path=str(path))
        rows.append(
            work_row(
                f"OnnxSwapper.batch_get, {faces_text}",
                lambda s=onnx, f=faces: s.batch_get(f, latent),
                least_onnx_swapper_batch_get(count, MAX_BATCH),
            )
        )
        rows.append(
            work_row(
                f"TrtSwapper.batch_get, {faces_text}",
                lambda s=trt, f=faces: s.batch_get(f, latent),
                least_trt_swapper_batch_get(count, MAX_BATCH),
            )
        )
    trt = TrtSwapper(model_path=str(path))
    batch, rows_of_latent = cp.zeros((MAX_BATCH, 3, 128, 128), cp.float32), cp.zeros((MAX_BATCH, 512), cp.float32)
    rows.append(
        work_row(
            f"TrtSwapper.forward, {MAX_BATCH} faces again",
            lambda: trt.forward(batch, rows_of_latent),
            least_trt_swapper_forward(),
        )
    )
    return rows


FRAME_WIDTH = 1920
# (label, photograph): the group photograph's 29 faces and a portrait's one, each scaled to a frame this wide.
FRAMES = (("29 faces", "group_1927.png"), ("1 face", "portrait_newton.png"))
# What a frame may cost with ONNX Runtime: the detector's and the swapper's own calls (some 43 operations and
# 8 reads) and our letterbox, alignment and paste, the same for 1 face as for 29.
FRAME_GOALS = WorkPerCall(operations=90, allocations=0, to_device=0, to_host=9)
FRAME_TITLE = f"device work per {FRAME_WIDTH}-pixel-wide frame through FaceSwapper, against the goal"


def frame_image(name: str) -> cp.ndarray:
    photo = Image.open(TESTDATA / name).convert("RGB")
    height = round(photo.height * FRAME_WIDTH / photo.width)
    return cp.asarray(np.ascontiguousarray(np.asarray(photo.resize((FRAME_WIDTH, height)))[..., ::-1]))


def frame_rows(folder: Path, device: str) -> list[Row]:
    shutil.copyfile(MODEL, folder / MODEL.name)
    path = folder / "swapper.onnx"
    path.write_bytes(swapper_model())
    latent = np.random.default_rng(0).standard_normal(512).astype(np.float32)
    back_ends = {
        "ONNX Runtime": lambda: (
            OnnxDetector(model_path=str(MODEL), device=device),
            OnnxSwapper(model_path=str(path), device=device),
        ),
        "TensorRT": lambda: (TrtDetector(model_path=str(folder / MODEL.name)), TrtSwapper(model_path=str(path))),
    }
    rows = []
    for back_end, make in back_ends.items():
        detector, swapper = make()
        swap = FaceSwapper(detector, swapper, latent, tiling="off")
        for label, name in FRAMES:
            frame = frame_image(name)
            swap(frame)
            work = work_per_call(lambda f=frame: swap(f))
            faces = len(swap.last_faces[0])
            if work is None:
                rows.append(Row(f"{back_end}, {label}", None, "not counted: this CuPy has no device-work counter"))
                continue
            within = work.operations <= FRAME_GOALS.operations and work.to_host <= FRAME_GOALS.to_host
            rows.append(
                Row(
                    f"{back_end}, {label} ({faces} found)",
                    work.operations / FRAME_GOALS.operations,
                    f"{work}; goal at most {FRAME_GOALS.operations} operations and {FRAME_GOALS.to_host} reads"
                    f"{'' if within or back_end != 'ONNX Runtime' else ' (over it)'}",
                    values={name: getattr(work, name) for name in COLUMNS},
                    interval=(work.operations / FRAME_GOALS.operations,) * 2,
                )
            )
    return rows


@figure(FRAME_TITLE, order=6)
def device_work_per_frame(settings: Settings) -> list[Row]:
    with tempfile.TemporaryDirectory(prefix="tessaro-bench-") as folder:
        if not (MODEL.is_file() and IMAGE.is_file()):
            return [Row("frames", None, f"skipped: no test data at {TESTDATA}")]
        return frame_rows(Path(folder), settings.device)


@figure(TITLE, order=5)
def device_work(settings: Settings) -> list[Row]:
    with tempfile.TemporaryDirectory(prefix="tessaro-bench-") as folder:
        rows = (
            detector_rows(Path(folder), settings.device)
            if MODEL.is_file() and IMAGE.is_file()
            else [Row("detectors", None, f"skipped: no test data at {TESTDATA}")]
        )
        return rows + swapper_rows(Path(folder), settings.device)


def main() -> None:
    # The set-ups and TrtDetector.forward print; the figure is the table.
    settings = Settings(calls=1, warmup=0, device=DEFAULT_DEVICE)
    with contextlib.redirect_stdout(io.StringIO()):
        rows, frames = device_work(settings), device_work_per_frame(settings)
    print_rows(TITLE, rows)
    print_rows(FRAME_TITLE, frames)


if __name__ == "__main__":
    main()
