"""Benchmark: the ONNX detector's overhead over a bare session run and where it goes, on the real model; and,
with the network stubbed, what the anchor-centre cache saves."""

from __future__ import annotations

import argparse
from pathlib import Path

from figures import Row, Settings, call_settings, figure, print_rows, ratio_row
from stubs import StubSession
from timing import (
    DEFAULT_DEVICE,
    TESTDATA,
    Split,
    measure,
    milliseconds,
    milliseconds_interval,
    nothing,
    replaced,
)

import cupy as cp  # noqa: E402
import lumigrid as px  # noqa: E402
import numpy as np  # noqa: E402
import tessaro.detection  # noqa: E402
from PIL import Image  # noqa: E402

from tessaro.detection import OnnxDetector  # noqa: E402
from tessaro.faces import letterbox  # noqa: E402

MODEL = TESTDATA / "scrfd.onnx"
IMAGE = TESTDATA / "group_1927.png"
THRESHOLD = 0.5
TITLE = "OnnxDetector.forward against its bare session.run, real model, 640x640"
CACHE_TITLE = (
    "OnnxDetector.forward with a cold anchor-centre cache against a warm one, real model's outputs, network stubbed"
)


def network_batch(detector: OnnxDetector, image: cp.ndarray) -> np.ndarray:
    """The host batch that `forward` hands to the session for this image."""
    device_batch = px.images_to_batch(
        image, scalefactor=1.0 / detector.input_std, size=detector.input_size, mean=detector.input_mean
    )
    return px.to_numpy(device_batch)


def forward_split(detector: OnnxDetector, forward, calls: int) -> dict[str, float]:
    """Seconds per forward call in the helper package's two calls, the network, and the rest (decoding)."""
    split = Split()
    timed_px = split.timed_functions(px, ["images_to_batch", "to_numpy"])
    with replaced(tessaro.detection, "px", timed_px), replaced(detector, "session", split.timed_runs(detector.session)):
        return split.per_call(forward, calls, rest="decoding and the rest")


def letterboxed_image(image_path: Path, detector: OnnxDetector) -> cp.ndarray:
    bgr = np.asarray(Image.open(image_path).convert("RGB"))[..., ::-1]
    device_image, _ = letterbox(cp.asarray(np.ascontiguousarray(bgr)), detector.input_size)
    return device_image


def measure_overhead(model: Path, image_path: Path, settings: Settings) -> list[Row]:
    detector = OnnxDetector(model_path=str(model), device=settings.device)
    device_image = letterboxed_image(image_path, detector)
    host_batch = network_batch(detector, device_image)

    def bare_run() -> object:
        return detector.session.run(detector.output_names, {detector.input_name: host_batch})

    def forward() -> object:
        return detector.forward(device_image, THRESHOLD)

    # One session serves both: the bare run and the call's own run share its threads.
    rounds = measure([("bare session.run", nothing, bare_run), ("forward", nothing, forward)], settings)
    split = forward_split(detector, forward, settings.calls)
    split.pop("session.run")
    overhead = rounds.difference("forward", "bare session.run")
    return [
        ratio_row(
            "forward / bare session.run",
            rounds.ratio("forward", "bare session.run"),
            f"overhead {milliseconds_interval(overhead, signed=True)} a call; inside: {milliseconds(split)}",
            whole_over_part=True,
        )
    ]


def measure_cache(model: Path, image_path: Path, settings: Settings) -> list[Row]:
    """The cache saves a fraction of a millisecond, which a network run's noise would hide: the network is
    replaced by a session that gives back the outputs the real one gave for this image."""
    detector = OnnxDetector(model_path=str(model), device=settings.device)
    device_image = letterboxed_image(image_path, detector)
    outputs = detector.session.run(detector.output_names, {detector.input_name: network_batch(detector, device_image)})
    detector.session = StubSession(outputs)

    def forward() -> object:
        return detector.forward(device_image, THRESHOLD)

    rounds = measure([("warm", nothing, forward), ("cold", detector.center_cache.clear, forward)], settings)
    saving = rounds.difference("cold", "warm")
    return [
        ratio_row(
            "forward, cold / warm centre cache",
            rounds.ratio("cold", "warm"),
            f"the cache saves {milliseconds_interval(saving, signed=True)} a call of "
            f"{rounds.median('warm') * 1e3:.3f} ms without the network",
            whole_over_part=True,
        )
    ]


def _with_test_data(measure_figure, label: str):
    def run(settings: Settings) -> list[Row]:
        if not MODEL.is_file() or not IMAGE.is_file():
            return [Row(label, None, f"skipped: no test data at {TESTDATA}")]
        return measure_figure(MODEL, IMAGE, settings)

    return run


detector_forward = figure(TITLE, order=10)(_with_test_data(measure_overhead, "forward / bare session.run"))
centre_cache = figure(CACHE_TITLE, order=11)(_with_test_data(measure_cache, "forward, cold / warm centre cache"))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", type=Path, default=MODEL)
    parser.add_argument("--image", type=Path, default=IMAGE)
    parser.add_argument("--device", default=DEFAULT_DEVICE)
    arguments, settings = call_settings(parser, warmup=5)
    print_rows(
        f"{TITLE}; {arguments.image.name}, device {arguments.device}",
        measure_overhead(arguments.model, arguments.image, settings),
    )
    print_rows(CACHE_TITLE, measure_cache(arguments.model, arguments.image, settings))


if __name__ == "__main__":
    main()
