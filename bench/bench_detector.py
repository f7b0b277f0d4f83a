"""Benchmark: the ONNX detector's overhead over a bare session run, where it goes, and what the anchor-centre
cache saves."""

from __future__ import annotations

import argparse
from pathlib import Path

from device_work import describe, work_per_call
from figures import Row, Settings, figure, print_rows
from timing import DEFAULT_DEVICE, TESTDATA, Split, medians, milliseconds, nothing, replaced, seconds_per_call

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


def network_batch(detector: OnnxDetector, image: cp.ndarray) -> np.ndarray:
    """The host batch that `forward` hands to the session for this image."""
    device_batch = px.images_to_batch(image, scalefactor=1.0 / detector.input_std, size=detector.input_size,
                                      mean=detector.input_mean)
    return px.to_numpy(device_batch)


def forward_split(detector: OnnxDetector, forward, calls: int) -> dict[str, float]:
    """Seconds per forward call in the helper package's two calls, the network, and the rest (decoding)."""
    split = Split()
    timed_px = split.timed_functions(px, ["images_to_batch", "to_numpy"])
    with replaced(tessaro.detection, "px", timed_px), replaced(detector, "session", split.timed_runs(detector.session)):
        return split.per_call(forward, calls, rest="decoding and the rest")


def measure(model: Path, image_path: Path, settings: Settings) -> list[Row]:
    detector = OnnxDetector(model_path=str(model), device=settings.device)
    bgr = np.asarray(Image.open(image_path).convert("RGB"))[..., ::-1]
    device_image, _ = letterbox(cp.asarray(np.ascontiguousarray(bgr)), detector.input_size)
    host_batch = network_batch(detector, device_image)

    def bare_run() -> object:
        return detector.session.run(detector.output_names, {detector.input_name: host_batch})

    def forward() -> object:
        return detector.forward(device_image, THRESHOLD)

    variants = [
        ("bare session.run", nothing, bare_run),
        ("forward, warm centre cache", nothing, forward),
        ("forward, cold centre cache", lambda: detector.center_cache.clear(), forward),
    ]
    bare, warm, cold = medians(seconds_per_call(variants, settings.calls, settings.warmup)).values()
    split = forward_split(detector, forward, settings.calls)
    split.pop("session.run")
    return [
        Row("forward / bare session.run", warm / bare,
            f"overhead {(warm - bare) * 1e3:+.3f} ms a call: {milliseconds(split)}"),
        Row("forward, cold / warm centre cache", cold / warm, f"the cache saves {(cold - warm) * 1e3:+.3f} ms a call"),
        Row("forward, device work per call", None, describe(work_per_call(forward))),
    ]


@figure(TITLE, order=10)
def detector_forward(settings: Settings) -> list[Row]:
    if not MODEL.is_file() or not IMAGE.is_file():
        return [Row("forward / bare session.run", None, f"skipped: no test data at {TESTDATA}")]
    return measure(MODEL, IMAGE, settings)


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", type=Path, default=MODEL)
    parser.add_argument("--image", type=Path, default=IMAGE)
    parser.add_argument("--device", default=DEFAULT_DEVICE)
    parser.add_argument("--calls", type=int, default=50, help="timed calls per variant")
    parser.add_argument("--warmup", type=int, default=5, help="untimed calls per variant first")
    arguments = parser.parse_args()
    if arguments.calls < 1 or arguments.warmup < 0:
        parser.error("--calls must be at least 1 and --warmup at least 0")
    return arguments


def main() -> None:
    arguments = parse_arguments()
    settings = Settings(calls=arguments.calls, warmup=arguments.warmup, device=arguments.device)
    print_rows(f"{TITLE}; {arguments.image.name}, device {arguments.device}",
               measure(arguments.model, arguments.image, settings))


if __name__ == "__main__":
    main()
