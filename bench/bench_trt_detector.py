"""Benchmark: what a TrtDetector costs on every start (construction from its engine file, against an
OnnxDetector from the ONNX model) and its overhead around the engine run, beside OnnxDetector's around
session.run, on the real model."""

from __future__ import annotations

import argparse
import contextlib
import io
import shutil
import tempfile
from pathlib import Path

from device_work import describe, work_per_call
from figures import Row, Settings, figure, print_rows
from timing import DEFAULT_DEVICE, TESTDATA, medians, nothing, replaced, seconds_per_call

import cupy as cp  # noqa: E402
import lumigrid as px  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from tessaro.detection import OnnxDetector, TrtDetector  # noqa: E402
from tessaro.faces import letterbox  # noqa: E402

MODEL = TESTDATA / "scrfd.onnx"
IMAGE = TESTDATA / "group_1927.png"
THRESHOLD = 0.5
START_TITLE = "TrtDetector from its engine file against OnnxDetector from the ONNX model, real model"
FORWARD_TITLE = "TrtDetector.forward against its bare engine run, beside OnnxDetector's, real model, 640x640"


def engine_folder() -> Path:
    """A folder holding a copy of the model and the engine built from it (the test data stays read-only)."""
    folder = Path(tempfile.mkdtemp(prefix="tessaro-bench-"))
    shutil.copyfile(MODEL, folder / MODEL.name)
    TrtDetector(model_path=str(folder / MODEL.name))
    return folder


def measure_start(folder: Path, settings: Settings) -> list[Row]:
    engine_path = str(folder / MODEL.with_suffix(".trt").name)
    variants = [
        ("OnnxDetector(model_path=scrfd.onnx)", nothing,
         lambda: OnnxDetector(model_path=str(MODEL), device=settings.device)),
        ("TrtDetector(model_path=scrfd.trt)", nothing, lambda: TrtDetector(model_path=engine_path)),
    ]
    onnx, trt = medians(seconds_per_call(variants, settings.calls, settings.warmup)).values()
    return [Row("TrtDetector from its engine / OnnxDetector", trt / onnx,
                f"{trt * 1e3:.1f} ms against {onnx * 1e3:.1f} ms")]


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
    trt_detector = TrtDetector(model_path=str(folder / MODEL.with_suffix(".trt").name))
    onnx_detector = OnnxDetector(model_path=str(MODEL), device=settings.device)
    image = letterboxed_image(onnx_detector.input_size)
    # One call first, so that the engine's input is bound to this batch's buffer as later calls find it.
    trt_detector.forward(image, THRESHOLD)
    host_batch = px.to_numpy(px.images_to_batch(image, scalefactor=1.0 / onnx_detector.input_std,
                                                size=onnx_detector.input_size, mean=onnx_detector.input_mean))

    def bare_engine_run() -> None:
        trt_detector.ctx.execute_async_v3(trt_detector.stream.ptr)
        trt_detector.stream.synchronize()

    def bare_session_run() -> object:
        return onnx_detector.session.run(onnx_detector.output_names, {onnx_detector.input_name: host_batch})

    variants = [
        ("bare engine run", nothing, bare_engine_run),
        ("TrtDetector.forward", nothing, lambda: trt_detector.forward(image, THRESHOLD)),
        ("bare session.run", nothing, bare_session_run),
        ("OnnxDetector.forward", nothing, lambda: onnx_detector.forward(image, THRESHOLD)),
    ]
    # Several calls in a row per sample: ONNX Runtime's threads run each variant warm, not after the others' work.
    engine, trt, session, onnx = medians(seconds_per_call(variants, settings.calls, settings.warmup, loops=5)).values()
    work = work_per_call(lambda: trt_detector.forward(image, THRESHOLD))
    with replaced(trt_detector, "ctx", _EngineRunSkipped(trt_detector.ctx)):
        around = medians(seconds_per_call([("forward around no engine run", nothing,
                                            lambda: trt_detector.forward(image, THRESHOLD))],
                                          settings.calls, settings.warmup, loops=5))["forward around no engine run"]
    return [
        Row("TrtDetector.forward without the run / bare run", around / engine,
            f"forward's own work {around * 1e3:.3f} ms a call: batch, copy, decoding"),
        Row("TrtDetector.forward / bare engine run", trt / engine,
            f"overhead {(trt - engine) * 1e3:+.3f} ms a call ({trt * 1e3:.3f} against {engine * 1e3:.3f} ms)"),
        Row("OnnxDetector.forward / bare session.run", onnx / session,
            f"overhead {(onnx - session) * 1e3:+.3f} ms a call ({onnx * 1e3:.3f} against {session * 1e3:.3f} ms)"),
        Row("TrtDetector.forward / OnnxDetector.forward", trt / onnx, "the whole call, engine against session"),
        Row("TrtDetector.forward, device work per call", None, describe(work)),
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
    parser.add_argument("--calls", type=int, default=20, help="timed calls per variant")
    parser.add_argument("--warmup", type=int, default=3, help="untimed calls per variant first")
    arguments = parser.parse_args()
    if arguments.calls < 1 or arguments.warmup < 0:
        parser.error("--calls must be at least 1 and --warmup at least 0")
    settings = Settings(calls=arguments.calls, warmup=arguments.warmup, device=arguments.device)
    for title, run in ((START_TITLE, detector_start), (FORWARD_TITLE, trt_detector_forward)):
        # The set-ups and every TrtDetector.forward print; the figures are the rows.
        with contextlib.redirect_stdout(io.StringIO()):
            rows = run(settings)
        print_rows(title, rows)


if __name__ == "__main__":
    main()
