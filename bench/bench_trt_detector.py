"""Benchmark: what a TrtDetector costs on every start (construction from its engine file, against an
OnnxDetector from the ONNX model), and TrtDetector.forward's overhead around its engine run, on the real
model."""

from __future__ import annotations

import argparse
import contextlib
import io
import shutil
import tempfile
from pathlib import Path

from figures import Row, Settings, call_settings, figure, print_rows, ratio_row
from timing import DEFAULT_DEVICE, TESTDATA, measure, milliseconds_interval, nothing

import cupy as cp  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from tessaro.detection import OnnxDetector, TrtDetector  # noqa: E402
from tessaro.faces import letterbox  # noqa: E402

MODEL = TESTDATA / "scrfd.onnx"
IMAGE = TESTDATA / "group_1927.png"
THRESHOLD = 0.5
START_TITLE = "TrtDetector from its engine file against OnnxDetector from the ONNX model, real model"
FORWARD_TITLE = "TrtDetector.forward against its bare engine run, real model, 640x640"


def engine_folder() -> Path:
    """A folder holding a copy of the model and the engine built from it (the test data stays read-only)."""
    folder = Path(tempfile.mkdtemp(prefix="tessaro-bench-"))
    shutil.copyfile(MODEL, folder / MODEL.name)
    TrtDetector(model_path=str(folder / MODEL.name))
    return folder


def measure_start(folder: Path, settings: Settings) -> list[Row]:
    engine_path = str(folder / MODEL.with_suffix(".trt").name)
    variants = [
        (
            "OnnxDetector(model_path=scrfd.onnx)",
            nothing,
            lambda: OnnxDetector(model_path=str(MODEL), device=settings.device),
        ),
        ("TrtDetector(model_path=scrfd.trt)", nothing, lambda: TrtDetector(model_path=engine_path)),
    ]
    rounds = measure(variants, settings)
    onnx, trt = (rounds.median(name) for name, _, _ in variants)
    return [
        ratio_row(
            "TrtDetector from its engine / OnnxDetector",
            rounds.ratio(variants[1][0], variants[0][0]),
            f"{trt * 1e3:.1f} ms against {onnx * 1e3:.1f} ms",
        )
    ]


def letterboxed_image(size: tuple[int, int]) -> cp.ndarray:
    bgr = np.asarray(Image.open(IMAGE).convert("RGB"))[..., ::-1]
    return letterbox(cp.asarray(np.ascontiguousarray(bgr)), size)[0]


class _EngineRunSkipped:
    """The detector's execution context with a run that does nothing: what forward costs around the network."""

    def __init__(self, ctx) -> None:
        self._ctx = ctx

    def execute_async_v3(self, stream_handle) -> bool:
        return True

    def __getattr__(self, name: str):
        return getattr(self._ctx, name)


def measure_forward(folder: Path, settings: Settings) -> list[Row]:
    engine_path = str(folder / MODEL.with_suffix(".trt").name)
    detector = TrtDetector(model_path=engine_path)
    # A second detector whose engine never runs: forward's own work alone, with no second network busy.
    without_run = TrtDetector(model_path=engine_path)
    without_run.ctx = _EngineRunSkipped(without_run.ctx)
    image = letterboxed_image(OnnxDetector.input_size)
    # One call first, so that each engine's input is bound to a buffer of this batch's shape, as later calls find it.
    detector.forward(image, THRESHOLD)
    without_run.forward(image, THRESHOLD)

    def bare_engine_run() -> None:
        detector.ctx.execute_async_v3(detector.stream.ptr)
        detector.stream.synchronize()

    variants = [
        ("bare engine run", nothing, bare_engine_run),
        ("TrtDetector.forward", nothing, lambda: detector.forward(image, THRESHOLD)),
        ("forward, engine run skipped", nothing, lambda: without_run.forward(image, THRESHOLD)),
    ]
    rounds = measure(variants, settings, ratios=[("TrtDetector.forward", "bare engine run")])
    overhead = rounds.difference("TrtDetector.forward", "bare engine run")
    own_work = rounds.seconds("forward, engine run skipped")
    return [
        ratio_row(
            "TrtDetector.forward / bare engine run",
            rounds.ratio("TrtDetector.forward", "bare engine run"),
            f"overhead {milliseconds_interval(overhead, signed=True)} a call "
            f"({rounds.median('TrtDetector.forward') * 1e3:.3f} against "
            f"{rounds.median('bare engine run') * 1e3:.3f} ms)",
            whole_over_part=True,
        ),
        Row(
            "TrtDetector.forward, engine run skipped",
            None,
            f"forward's own work (batch, copy, decoding) {milliseconds_interval(own_work)} a call; the overhead "
            f"exceeds it by {(overhead.value - own_work.value) * 1e3:+.3f} ms, which the engine run costs more inside "
            "forward than alone (its input written just before, its outputs read just after: memory traffic and "
            "caches, not calls of ours)",
        ),
    ]


def _with_engine(measure, title: str, label: str):
    def run(settings: Settings) -> list[Row]:
        if not MODEL.is_file() or not IMAGE.is_file():
            return [Row(label, None, f"skipped: no test data at {TESTDATA}")]
        folder = engine_folder()
        try:
            return measure(folder, settings)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    return figure(title, order=12)(run)


detector_start = _with_engine(measure_start, START_TITLE, "TrtDetector from its engine / OnnxDetector")
trt_detector_forward = _with_engine(measure_forward, FORWARD_TITLE, "TrtDetector.forward / bare engine run")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--device", default=DEFAULT_DEVICE)
    _, settings = call_settings(parser)
    for title, run in ((START_TITLE, detector_start), (FORWARD_TITLE, trt_detector_forward)):
        # The set-ups and every TrtDetector.forward print; the figures are the rows.
        with contextlib.redirect_stdout(io.StringIO()):
            rows = run(settings)
        print_rows(title, rows)


if __name__ == "__main__":
    main()
