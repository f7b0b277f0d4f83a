"""Demo: find the faces in a photograph with one of tessaro's detectors and draw them."""

from __future__ import annotations

import argparse
import hashlib
import os
import shutil
import sys
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
TESTDATA = REPOSITORY.parent / "shared" / "testdata"
sys.path.insert(0, str(REPOSITORY / "testing"))

import gpu_libraries  # noqa: E402

STANDINS_IN_USE = gpu_libraries.use_standins_where_needed()

import cupy as cp  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402

from tessaro.detection import OnnxDetector, TrtDetector  # noqa: E402
from tessaro.faces import Face, find_faces  # noqa: E402

LANDMARK_COLOURS = ("red", "blue", "yellow", "magenta", "cyan")
BACKENDS = ("onnx", "trt")
# TensorRT builds its engine beside the ONNX model; the demo keeps its copies of the models here.
ENGINE_CACHE = REPOSITORY / "out" / "engines"
# zlib's fastest level: the default (6) takes seconds on a photograph this size for files some 40% smaller.
PNG_COMPRESS_LEVEL = 1


def parse_arguments(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", type=Path, default=TESTDATA / "scrfd.onnx", help="ONNX face detector")
    parser.add_argument("--image", type=Path, default=TESTDATA / "group_1927.png",
                        help="photograph to search")
    parser.add_argument("--threshold", type=float, default=0.5, help="lowest score a face may have")
    add_backend_argument(parser)
    parser.add_argument("--device", default="cpu" if "cupy" in STANDINS_IN_USE else "cuda",
                        help='"cuda", "cuda:N" or "cpu" (default: cuda when a GPU is in use)')
    parser.add_argument("--output", type=Path, default=REPOSITORY / "out" / "detections.png",
                        help="where to write the annotated photograph")
    arguments = parser.parse_args(argv)
    for option in ("model", "image"):
        if not getattr(arguments, option).is_file():
            parser.error(f"--{option}: no such file: {getattr(arguments, option)}")
    return arguments


def add_backend_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--backend", choices=BACKENDS, default="onnx",
                        help="run the networks through ONNX Runtime or as TensorRT engines (built on the first "
                             f"run into {ENGINE_CACHE.relative_to(REPOSITORY)}/, loaded on later ones)")


def open_detector(model: Path, backend: str, device: str) -> OnnxDetector | TrtDetector:
    """The detector of `backend` for `model`: an ONNX model, or for TensorRT also an engine file."""
    if backend == "onnx":
        return OnnxDetector(model_path=str(model), device=device)
    if model.suffix.lower() == ".onnx":
        model = cached_copy(model)
    return TrtDetector(model_path=str(model), device=device)


def cached_copy(model: Path) -> Path:
    """A copy of `model` in a cache folder of its own, one per model content, so that the engine TensorRT builds
    beside it is found again by later runs and never mistaken for another model's."""
    folder = ENGINE_CACHE / hashlib.sha256(model.read_bytes()).hexdigest()[:16]
    copy = folder / model.name
    if not copy.is_file():
        folder.mkdir(parents=True, exist_ok=True)
        partial = folder / f".{model.name}.{os.getpid()}.tmp"
        shutil.copyfile(model, partial)
        os.replace(partial, copy)
    return copy


def find_faces_in_photo(detector: OnnxDetector | TrtDetector, photo: Image.Image, threshold: float) -> list[Face]:
    """The faces in `photo`, in its own pixels."""
    bgr = np.ascontiguousarray(np.asarray(photo.convert("RGB"))[..., ::-1])
    return find_faces(detector, cp.asarray(bgr), threshold)


def draw_faces(photo: Image.Image, faces: list[Face]) -> Image.Image:
    annotated = photo.convert("RGB")
    draw = ImageDraw.Draw(annotated)
    line_width = max(1, round(max(annotated.size) / 600))
    radius = line_width + 1
    for face in faces:
        draw.rectangle([float(value) for value in face.box], outline="lime", width=line_width)
        for (x, y), colour in zip(face.landmarks.tolist(), LANDMARK_COLOURS):
            draw.ellipse([x - radius, y - radius, x + radius, y + radius], fill=colour)
    return annotated


def save_image(image: Image.Image, path: Path) -> None:
    """Writes `image` to `path` in the format its suffix names; a PNG with light compression."""
    image.save(path, compress_level=PNG_COMPRESS_LEVEL)


def describe(number: int, face: Face) -> str:
    box = ", ".join(f"{value:.1f}" for value in face.box.tolist())
    points = " ".join(f"({x:.1f}, {y:.1f})" for x, y in face.landmarks.tolist())
    return f"face {number:2d}: score {face.score:.3f}  box ({box})  landmarks {points}"


def main(argv: list[str] | None = None) -> None:
    arguments = parse_arguments(argv)
    detector = open_detector(arguments.model, arguments.backend, arguments.device)
    photo = Image.open(arguments.image)
    faces = find_faces_in_photo(detector, photo, arguments.threshold)
    for number, face in enumerate(faces, start=1):
        print(describe(number, face))
    arguments.output.parent.mkdir(parents=True, exist_ok=True)
    save_image(draw_faces(photo, faces), arguments.output)
    print(f"{len(faces)} faces found in {arguments.image.name}; drawn to {arguments.output}")


if __name__ == "__main__":
    main()
