"""Benchmark: align_faces and paste_faces on the group photograph's faces, one batched device pass each,
against the host code they replace (the whole photo copied to the host, then face by face), for growing
numbers of faces; with the device work per call, which must not grow with the faces."""

from __future__ import annotations

import argparse
import contextlib
import io

from device_work import describe, work_per_call
from figures import Row, Settings, figure, print_rows, ratio_row
from timing import DEFAULT_DEVICE, TESTDATA, measure, nothing

import cupy as cp
import lumigrid as px
import numpy as np
from PIL import Image

from tessaro.detection import OnnxDetector
from tessaro.faces import FACE_TEMPLATE, align_faces, find_faces, paste_faces, similarity_transform

MODEL = TESTDATA / "scrfd.onnx"
IMAGE = TESTDATA / "group_1927.png"
FACE_COUNTS = (1, 8, 29)
TITLE = "align_faces and paste_faces on the device against the host code they replace, group photograph"


def measure_steps(settings: Settings) -> list[Row]:
    with contextlib.redirect_stdout(io.StringIO()):
        detector = OnnxDetector(model_path=str(MODEL), device=settings.device)
    rgb = np.asarray(Image.open(IMAGE).convert("RGB"))
    photo = cp.asarray(np.ascontiguousarray(rgb[..., ::-1]))
    faces = find_faces(detector, photo)
    rows = []
    for count in (count for count in FACE_COUNTS if count <= len(faces)):
        chosen = faces[:count]
        landmarks = [face.landmarks for face in chosen]
        aligned = align_faces(photo, chosen)
        crops = list(aligned.crops)
        host_aligned = host_align(photo, landmarks)
        steps = {
            "align_faces": (lambda: align_faces(photo, chosen), lambda: host_align(photo, landmarks)),
            "paste_faces": (lambda: paste_faces(photo, aligned, crops), lambda: host_paste(photo, host_aligned)),
        }
        for step, (device_call, host_call) in steps.items():
            # Each step's two sides take turns in rounds of their own, so that its ratio has its interval.
            rounds = measure([("host", nothing, host_call), ("device", nothing, device_call)], settings)
            device, host = rounds.median("device"), rounds.median("host")
            rows.append(
                ratio_row(
                    f"{count:2d} face{'s' * (count > 1)}: {step} / the host code",
                    rounds.ratio("device", "host"),
                    f"{device * 1e3:.0f} ms against {host * 1e3:.0f} ms; on the device "
                    f"{describe(work_per_call(device_call))}; the host code {describe(work_per_call(host_call))}",
                    values={"face_count": count, "device_seconds": device, "host_seconds": host},
                )
            )
    return rows


@figure(TITLE, order=60)
def pipeline(settings: Settings) -> list[Row]:
    if not MODEL.is_file():
        return [Row("align_faces and paste_faces / the host code", None, f"skipped: no test data at {TESTDATA}")]
    return measure_steps(settings)


# The host code the device passes replace: the photo copied to the host, each face cut out by supersampled
# bilinear reads and pasted back with the same feathered mask, one face after another.

CROP_SIZE = 128
MASK_MARGIN = 2.0
MASK_FEATHER = 16.0


def host_align(image: cp.ndarray, landmarks: list[np.ndarray]) -> list[tuple[cp.ndarray, np.ndarray]]:
    photo = px.to_numpy(image).astype(np.float32)
    aligned = []
    for points in landmarks:
        matrix = similarity_transform(points, FACE_TEMPLATE)
        aligned.append((cp.asarray(np.clip(np.rint(cut_out(photo, matrix)), 0, 255).astype(np.uint8)), matrix))
    return aligned


def host_paste(image: cp.ndarray, aligned: list[tuple[cp.ndarray, np.ndarray]]) -> cp.ndarray:
    photo = px.to_numpy(image).astype(np.float32)
    for crop, matrix in aligned:
        paste_one(photo, matrix, px.to_numpy(crop).astype(np.float32))
    return cp.asarray(np.clip(np.rint(photo), 0, 255).astype(np.uint8))


def cut_out(photo: np.ndarray, matrix: np.ndarray) -> np.ndarray:
    to_photo = inverted(matrix)
    reads_per_side = max(1, int(np.ceil(1.0 / np.sqrt(abs(np.linalg.det(matrix[:, :2]))) - 1e-6)))
    offsets = (np.arange(reads_per_side) + 0.5) / reads_per_side - 0.5
    rows, columns = np.mgrid[0:CROP_SIZE, 0:CROP_SIZE].astype(np.float64)
    total = np.zeros((CROP_SIZE, CROP_SIZE, photo.shape[2]), dtype=np.float32)
    for down in offsets:
        for across in offsets:
            total += sample_bilinear(photo, *applied(to_photo, columns + across, rows + down))
    return total / reads_per_side**2


def paste_one(photo: np.ndarray, matrix: np.ndarray, crop: np.ndarray) -> None:
    edges = np.array([-0.5, CROP_SIZE - 0.5])
    corner_x, corner_y = np.meshgrid(edges, edges)
    photo_x, photo_y = applied(inverted(matrix), corner_x.ravel(), corner_y.ravel())
    height, width = photo.shape[:2]
    left, right = max(0, int(np.floor(photo_x.min()))), min(width, int(np.ceil(photo_x.max())) + 1)
    top, bottom = max(0, int(np.floor(photo_y.min()))), min(height, int(np.ceil(photo_y.max())) + 1)
    if left >= right or top >= bottom:
        return
    rows, columns = np.mgrid[top:bottom, left:right].astype(np.float64)
    crop_x, crop_y = applied(matrix, columns, rows)
    to_edge = np.minimum.reduce([crop_x + 0.5, crop_y + 0.5, CROP_SIZE - 0.5 - crop_x, CROP_SIZE - 0.5 - crop_y])
    ramp = np.clip((to_edge - MASK_MARGIN) / MASK_FEATHER, 0.0, 1.0)
    weight = (ramp * ramp * (3.0 - 2.0 * ramp)).astype(np.float32)[..., None]
    window = photo[top:bottom, left:right]
    window += weight * (sample_bilinear(crop, crop_x, crop_y) - window)


def sample_bilinear(image: np.ndarray, x: np.ndarray, y: np.ndarray) -> np.ndarray:
    height, width = image.shape[:2]
    x = np.clip(x, 0, width - 1)
    y = np.clip(y, 0, height - 1)
    left, top = np.floor(x).astype(np.intp), np.floor(y).astype(np.intp)
    right, bottom = np.minimum(left + 1, width - 1), np.minimum(top + 1, height - 1)
    across = (x - left).astype(np.float32)[..., None]
    down = (y - top).astype(np.float32)[..., None]
    upper = image[top, left] * (1 - across) + image[top, right] * across
    lower = image[bottom, left] * (1 - across) + image[bottom, right] * across
    return upper * (1 - down) + lower * down


def applied(matrix: np.ndarray, x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    return matrix[0, 0] * x + matrix[0, 1] * y + matrix[0, 2], matrix[1, 0] * x + matrix[1, 1] * y + matrix[1, 2]


def inverted(matrix: np.ndarray) -> np.ndarray:
    return np.linalg.inv(np.vstack([matrix, [0.0, 0.0, 1.0]]))[:2]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--device", default=DEFAULT_DEVICE)
    parser.add_argument("--calls", type=int, default=5, help="timed calls per variant")
    parser.add_argument("--warmup", type=int, default=1, help="untimed calls per variant first")
    arguments = parser.parse_args()
    if arguments.calls < 1 or arguments.warmup < 0:
        parser.error("--calls must be at least 1 and --warmup at least 0")
    print_rows(TITLE, measure_steps(Settings(calls=arguments.calls, warmup=arguments.warmup, device=arguments.device)))


if __name__ == "__main__":
    main()
