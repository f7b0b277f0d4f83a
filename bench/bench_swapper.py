"""Benchmark: OnnxSwapper.batch_get against the bare session runs it makes, for growing face counts."""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

from timing import DEFAULT_DEVICE, REPOSITORY, medians, nothing, print_times, seconds_per_call

sys.path.insert(0, str(REPOSITORY / "tests"))

import cupy as cp  # noqa: E402
import lumigrid as px  # noqa: E402
import numpy as np  # noqa: E402

from models import swapper_model  # noqa: E402
from tessaro.swap import OnnxSwapper  # noqa: E402

FACE_COUNTS = (1, 16, 64, 256)


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", type=Path, help="a swap model (default: the generated test swapper)")
    parser.add_argument("--device", default=DEFAULT_DEVICE)
    parser.add_argument("--max-batch", type=int, default=16)
    parser.add_argument("--calls", type=int, default=20, help="timed calls per variant")
    parser.add_argument("--warmup", type=int, default=3, help="untimed calls per variant first")
    arguments = parser.parse_args()
    if arguments.calls < 1 or arguments.warmup < 0 or arguments.max_batch < 1:
        parser.error("--calls and --max-batch must be at least 1 and --warmup at least 0")
    return arguments


def bare_runs(swapper: OnnxSwapper, faces: list[cp.ndarray], latent: np.ndarray, max_batch: int):
    """The session runs that batch_get makes for these faces, on host chunks prepared beforehand."""
    device_batch = px.images_to_batch(faces, scalefactor=1.0 / swapper.input_std, size=swapper.input_size,
                                      mean=swapper.input_mean, swap_rb=True, layout="HWC")
    batch = px.to_numpy(device_batch)
    target, source = swapper.input_names
    chunks = [(batch[start:start + max_batch], np.repeat(latent[np.newaxis], len(batch[start:start + max_batch]), 0))
              for start in range(0, len(batch), max_batch)]

    def run() -> None:
        for faces_part, latent_part in chunks:
            swapper.session.run(swapper.output_names, {target: faces_part, source: latent_part})

    return run


def main() -> None:
    arguments = parse_arguments()
    if arguments.model:
        swapper = OnnxSwapper(model_path=str(arguments.model), device=arguments.device)
    else:
        swapper = OnnxSwapper(model_bytes=swapper_model(), device=arguments.device)
    width, height = swapper.input_size
    rng = np.random.default_rng(0)
    latent = rng.standard_normal(512).astype(np.float32)
    device_latent = cp.asarray(latent)

    variants = []
    for count in FACE_COUNTS:
        faces = [cp.asarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8)) for _ in range(count)]
        variants.append((f"{count:3d} faces: bare session runs", nothing,
                         bare_runs(swapper, faces, latent, arguments.max_batch)))
        variants.append((f"{count:3d} faces: batch_get", nothing,
                         lambda faces=faces: swapper.batch_get(faces, device_latent, arguments.max_batch)))
    times = seconds_per_call(variants, arguments.calls, arguments.warmup)

    print(f"{arguments.calls} calls per variant after {arguments.warmup} warm-up calls; device {arguments.device}; "
          f"model {arguments.model or 'generated test swapper'}; max_batch {arguments.max_batch}")
    print_times(times)
    median = medians(times)
    for count in FACE_COUNTS:
        bare = median[f"{count:3d} faces: bare session runs"]
        ours = median[f"{count:3d} faces: batch_get"]
        runs = math.ceil(count / arguments.max_batch)
        print(f"{count:3d} faces in {runs:2d} runs: batch_get / bare runs {ours / bare:6.2f}   "
              f"{ours / count * 1e3:7.3f} ms per face   overhead {(ours - bare) / count * 1e3:+7.3f} ms per face")


if __name__ == "__main__":
    main()
