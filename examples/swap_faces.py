"""The main demo: find the faces in a photograph and draw them, then align each face, swap its identity and
paste it back; before beside after."""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
TESTDATA = REPOSITORY.parent / "shared" / "testdata"
sys.path.insert(0, str(REPOSITORY / "testing"))

import gpu_libraries  # noqa: E402

STANDINS_IN_USE = gpu_libraries.use_standins_where_needed()

import cupy as cp  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from detect_faces import (  # noqa: E402
    add_backend_argument,
    cached_copy,
    describe,
    draw_faces,
    find_faces_in_photo,
    open_detector,
    save_image,
)
from tessaro.faces import align_faces, paste_faces  # noqa: E402
from tessaro.swap import OnnxSwapper, TrtSwapper  # noqa: E402

LATENT_SIZE = 512
IDENTITY_SEED = 1927
# The generated test swapper fills each face's red channel with the latent's first value, so a
# bright value makes its work plain to see; the rest of the vector is random, scaled to unit length.
IDENTITY_FIRST_VALUE = 0.9
TEST_SWAPPER_NAME = "generated test swapper"


def parse_arguments(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", type=Path, default=TESTDATA / "scrfd.onnx", help="ONNX face detector")
    parser.add_argument("--image", type=Path, default=TESTDATA / "group_1927.png", help="photograph to search and swap")
    parser.add_argument("--swap-model", type=Path, default=None,
                        help="ONNX face swapper, or with --backend trt also its engine file (default: a generated "
                             "test swapper that tints each face red)")
    parser.add_argument("--threshold", type=float, default=0.5, help="lowest score a face may have")
    add_backend_argument(parser)
    parser.add_argument("--device", default="cpu" if "cupy" in STANDINS_IN_USE else "cuda",
                        help='"cuda", "cuda:N" or "cpu" (default: cuda when a GPU is in use)')
    parser.add_argument("--detections", type=Path, default=REPOSITORY / "out" / "detections.png",
                        help="where to write the photograph with the faces found drawn in")
    parser.add_argument("--output", type=Path, default=REPOSITORY / "out" / "swap_before_after.png",
                        help="where to write the photograph before and after the swap, side by side")
    arguments = parser.parse_args(argv)
    for option in ("model", "image", "swap_model"):
        path = getattr(arguments, option)
        if path is not None and not path.is_file():
            parser.error(f"--{option.replace('_', '-')}: no such file: {path}")
    return arguments


def open_swapper(swap_model: Path | None, backend: str, device: str) -> tuple[OnnxSwapper | TrtSwapper, str]:
    """The swapper of `backend` to use and the name it goes by in the output."""
    name = TEST_SWAPPER_NAME if swap_model is None else str(swap_model)
    if backend == "onnx":
        if swap_model is None:
            return OnnxSwapper(model_bytes=generated_swapper(), device=device), name
        return OnnxSwapper(model_path=str(swap_model), device=device), name
    if swap_model is None:
        with tempfile.TemporaryDirectory() as folder:
            generated = Path(folder) / "generated_swapper.onnx"
            generated.write_bytes(generated_swapper())
            swap_model = cached_copy(generated)
    elif swap_model.suffix.lower() == ".onnx":
        swap_model = cached_copy(swap_model)
    return TrtSwapper(model_path=str(swap_model), device=device), name


def generated_swapper() -> bytes:
    # Imported only here: building the test network needs the onnx package, a real swap model does not.
    sys.path.insert(0, str(REPOSITORY / "tests"))
    from models import swapper_model

    return swapper_model()


def identity_latent() -> np.ndarray:
    """The same unit vector of LATENT_SIZE values on every run, starting with IDENTITY_FIRST_VALUE."""
    rest = np.random.default_rng(IDENTITY_SEED).standard_normal(LATENT_SIZE - 1)
    rest *= np.sqrt(1.0 - IDENTITY_FIRST_VALUE**2) / np.linalg.norm(rest)
    return np.concatenate([[IDENTITY_FIRST_VALUE], rest]).astype(np.float32)


def before_and_after(before: np.ndarray, after: np.ndarray) -> Image.Image:
    """The two RGB photographs side by side, with a white gap between them."""
    height, width = before.shape[:2]
    gap = max(4, width // 100)
    canvas = np.full((height, 2 * width + gap, 3), 255, dtype=np.uint8)
    canvas[:, :width] = before
    canvas[:, width + gap:] = after
    return Image.fromarray(canvas)


def main(argv: list[str] | None = None) -> None:
    arguments = parse_arguments(argv)
    detector = open_detector(arguments.model, arguments.backend, arguments.device)
    swapper, swapper_name = open_swapper(arguments.swap_model, arguments.backend, arguments.device)
    photo = Image.open(arguments.image).convert("RGB")
    faces = find_faces_in_photo(detector, photo, arguments.threshold)
    for number, face in enumerate(faces, start=1):
        print(describe(number, face))
    arguments.detections.parent.mkdir(parents=True, exist_ok=True)
    save_image(draw_faces(photo, faces), arguments.detections)
    print(f"{len(faces)} faces found in {arguments.image.name}; drawn to {arguments.detections}")

    photo_rgb = np.asarray(photo)
    photo_bgr = cp.asarray(np.ascontiguousarray(photo_rgb[..., ::-1]))
    aligned = align_faces(photo_bgr, faces)
    swapped = swapper.batch_get(list(aligned.crops), cp.asarray(identity_latent()))
    result_rgb = cp.asnumpy(paste_faces(photo_bgr, aligned, swapped))[..., ::-1]

    arguments.output.parent.mkdir(parents=True, exist_ok=True)
    save_image(before_and_after(photo_rgb, result_rgb), arguments.output)
    print(f"swap model: {swapper_name}")
    print(f"{len(aligned)} faces swapped in {arguments.image.name}")
    print(f"before and after written to {arguments.output}")


if __name__ == "__main__":
    main()
