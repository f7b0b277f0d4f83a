"""Benchmark: find_faces with its tiles ("auto") against its single pass ("off") on large photographs: the group
photograph and four by four copies of it 750 pixels wide each (faces some 20 pixels high in 3000), with the faces
each finds and the device work of a pass and of each tile."""

from __future__ import annotations

import argparse
import contextlib
import io

from device_work import work_per_call
from figures import Row, Settings, call_settings, figure, print_rows, ratio_row
from timing import DEFAULT_DEVICE, TESTDATA, measure, nothing

import cupy as cp
import numpy as np
from PIL import Image

from tessaro.detection import OnnxDetector
from tessaro.faces import find_faces, tiles

MODEL = TESTDATA / "scrfd.onnx"
IMAGE = TESTDATA / "group_1927.png"
TITLE = 'find_faces, tiling "auto" / "off", on large photographs'


def photographs() -> dict[str, np.ndarray]:
    """The group photograph and the 4 x 4 mosaic of it, as host BGR images."""
    group = Image.open(IMAGE).convert("RGB")
    small = group.resize((750, round(group.height / 4)), Image.Resampling.LANCZOS)
    mosaic = np.tile(np.asarray(small), (4, 4, 1))
    return {
        "group photograph": np.ascontiguousarray(np.asarray(group)[..., ::-1]),
        "4 x 4 copies": np.ascontiguousarray(mosaic[..., ::-1]),
    }


def measure_tiling(settings: Settings) -> list[Row]:
    with contextlib.redirect_stdout(io.StringIO()):
        detector = OnnxDetector(model_path=str(MODEL), device=settings.device)
    rows = []
    for name, bgr in photographs().items():
        image = cp.asarray(bgr)
        count = len(tiles(image.shape[:2], detector.input_size))

        def tiled(image=image):
            return find_faces(detector, image)

        def one_pass(image=image):
            return find_faces(detector, image, tiling="off")

        rounds = measure([("off", nothing, one_pass), ("auto", nothing, tiled)], settings)
        whole, both = work_per_call(one_pass), work_per_call(tiled)
        work = (
            "device work not counted"
            if whole is None or both is None
            else f"one pass {whole.operations} operations and {whole.to_host} reads to the host, each tile "
            f"{(both.operations - whole.operations) / count:.0f} and {(both.to_host - whole.to_host) / count:.0f}"
        )
        rows.append(
            ratio_row(
                f"{name}: auto / off",
                rounds.ratio("auto", "off"),
                f"{len(tiled())} faces in 1 + {count} passes against {len(one_pass())} in one; "
                f"{rounds.median('auto') * 1e3:.0f} ms against {rounds.median('off') * 1e3:.0f} ms; {work}",
                whole_over_part=True,
                values={"tiles": count, "auto_seconds": rounds.median("auto"), "off_seconds": rounds.median("off")},
            )
        )
    return rows


@figure(TITLE, order=65)
def tiling(settings: Settings) -> list[Row]:
    if not MODEL.is_file():
        return [Row("find_faces auto / off", None, f"skipped: no test data at {TESTDATA}")]
    return measure_tiling(settings)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--device", default=DEFAULT_DEVICE)
    _, settings = call_settings(parser, warmup=1)
    print_rows(TITLE, tiling(settings))


if __name__ == "__main__":
    main()
