"""Benchmark: the ONNX detector's overhead over a bare session run, and what the anchor-centre cache saves."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from timing import DEFAULT_DEVICE, REPOSITORY, TESTDATA, medians, nothing, print_times, seconds_per_call

sys.path.insert(0, str(REPOSITORY / "examples"))

import cupy as cp  # noqa: E402
import lumigrid as px  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from face_postprocess import letterbox  # noqa: E402
from tessaro.detection import OnnxDetector  # noqa: E402


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", type=Path, default=TESTDATA / "scrfd.onnx")
    parser.add_argument("--image", type=Path, default=TESTDATA / "group_1927.png")
    parser.add_argument("--threshold", type=float, default=0.5)
    parser.add_argument("--device", default=DEFAULT_DEVICE)
    parser.add_argument("--calls", type=int, default=50, help="timed calls per variant")
    parser.add_argument("--warmup", type=int, default=5, help="untimed calls per variant first")
    arguments = parser.parse_args()
    if arguments.calls < 1 or arguments.warmup < 0:
        parser.error("--calls must be at least 1 and --warmup at least 0")
    return arguments


def network_batch(detector: OnnxDetector, image: cp.ndarray) -> np.ndarray:
    """The host batch that `forward` hands to the session for this image."""
    device_batch = px.images_to_batch(image, scalefactor=1.0 / detector.input_std, size=detector.input_size,
                                      mean=detector.input_mean)
    return px.to_numpy(device_batch)


def main() -> None:
    arguments = parse_arguments()
    detector = OnnxDetector(model_path=str(arguments.model), device=arguments.device)
    bgr = np.asarray(Image.open(arguments.image).convert("RGB"))[..., ::-1]
    network_input, _ = letterbox(bgr, detector.input_size)
    device_image = cp.asarray(network_input)
    host_batch = network_batch(detector, device_image)

    def bare_run() -> object:
        return detector.session.run(detector.output_names, {detector.input_name: host_batch})

    def forward() -> object:
        return detector.forward(device_image, arguments.threshold)

    variants = [
        ("bare session.run", nothing, bare_run),
        ("forward, warm centre cache", nothing, forward),
        ("forward, cold centre cache", lambda: detector.center_cache.clear(), forward),
    ]
    times = seconds_per_call(variants, arguments.calls, arguments.warmup)

    print(f"{arguments.calls} calls per variant after {arguments.warmup} warm-up calls; "
          f"device {arguments.device}; image {arguments.image.name}")
    print_times(times)
    bare, warm, cold = medians(times).values()
    print(f"forward (warm) / bare session.run: {warm / bare:.3f}   "
          f"overhead {(warm - bare) * 1e3:+.3f} ms per call")
    print(f"forward cold / warm centre cache:  {cold / warm:.3f}   "
          f"cache saves {(cold - warm) * 1e3:+.3f} ms per call")


if __name__ == "__main__":
    main()
