"""``tessaro detect``: the faces of each image as JSON, and the image with them drawn in."""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

from tessaro.media.atomic_output import atomic_output, output_folder
from tessaro.media.images import image_files, read_image, swapped_red_blue, write_image
from tessaro.media.kinds import InputKind, input_kind

from .arguments import tiling_for
from .console import Console, counted
from .errors import CommandError
from .inputs import same_file, warn_skipped
from .models import check_device, on_device_of, open_detector
from .module_output import ModuleOutput
from .progress import progress_bar

JSON_SUFFIX = ".faces.json"
DRAWING_SUFFIX = ".faces.png"
BOX_COLOUR = "lime"
# One per landmark, in the detector's order: the eyes, the nose, the mouth corners.
LANDMARK_COLOURS = ("red", "blue", "yellow", "magenta", "cyan")
# Image pixels to a hundredth, scores to four places: finer than any detector is sure of.
PIXEL_DECIMALS = 2
SCORE_DECIMALS = 4


def detect(arguments: argparse.Namespace, console: Console) -> int:
    images = _images_of(arguments.inputs, arguments.out, console)
    outputs = _outputs_for(images, arguments.out)
    check_device(arguments)
    module_output = ModuleOutput(console, arguments.verbose)
    with module_output.setting_up():
        detector = open_detector(arguments)
    from tessaro.faces import find_faces

    with (
        output_folder(arguments.out),
        module_output.working(),
        progress_bar(console, len(images), "image", "detect") as progress,
    ):
        for image_path, (json_path, drawing_path) in zip(images, outputs, strict=True):
            rgb = read_image(image_path, max_pixels=arguments.max_pixels)
            with on_device_of(detector):
                faces = find_faces(detector, _device_bgr(rgb), arguments.threshold, tiling=tiling_for(arguments, False))
            _write_json(json_path, image_path, rgb, faces)
            write_image(drawing_path, _drawn(rgb, faces))
            progress.update()
            if faces:
                console.say(f"{image_path}: {counted(len(faces), 'face')}; written to {json_path} and {drawing_path}")
            else:
                console.warn(f"no faces found in {image_path}; written to {json_path} and {drawing_path}")
    summary = module_output.summary()
    if summary:
        console.say(summary)
    return 0


def face_record(face) -> dict:
    """A face as the JSON file holds it: box (x1, y1, x2, y2), five (x, y) landmarks and score, in image pixels."""
    return {
        "box": [round(float(value), PIXEL_DECIMALS) for value in _host(face.box).reshape(4)],
        "landmarks": [
            [round(float(x), PIXEL_DECIMALS), round(float(y), PIXEL_DECIMALS)]
            for x, y in _host(face.landmarks).reshape(-1, 2)
        ],
        "score": round(float(face.score), SCORE_DECIMALS),
    }


def _images_of(inputs: list[Path], out: Path, console: Console) -> list[Path]:
    """The image files named, the images of the folders named in their place; every one checked to be an image.
    The --out folder's own drawings, from an earlier run, are no images to detect."""
    images = []
    for path in inputs:
        kind = input_kind(path)
        if kind is InputKind.FOLDER:
            found = image_files(path)
            if out.is_dir() and same_file(path, out):
                found = [image for image in found if not image.name.endswith(DRAWING_SUFFIX)]
            if not found:
                raise CommandError(f"no images in the folder {path}")
            warn_skipped(path, console)
            images.extend(found)
        elif kind is InputKind.IMAGE:
            images.append(path)
        else:
            raise CommandError(f"{path} is a video; tessaro detect takes images")
    return images


def _outputs_for(images: list[Path], folder: Path) -> list[tuple[Path, Path]]:
    """The JSON file and the drawing of each image in `folder`; CommandError when two images would share
    them or one would overwrite an input."""
    if folder.exists() and not folder.is_dir():
        raise CommandError(f"--out {folder} is a file: give a folder")
    inputs = {image.resolve(): image for image in images}
    named: dict[str, Path] = {}
    outputs = []
    for image in images:
        earlier = named.setdefault(image.stem, image)
        if earlier.resolve() != image.resolve():
            raise CommandError(
                f"{earlier} and {image} would both be written as {image.stem}{JSON_SUFFIX}: "
                "detect them into different --out folders"
            )
        pair = (folder / (image.stem + JSON_SUFFIX), folder / (image.stem + DRAWING_SUFFIX))
        for output in pair:
            if output.resolve() in inputs:
                raise CommandError(
                    f"the results would overwrite the input {inputs[output.resolve()]}: choose another --out folder"
                )
        outputs.append(pair)
    return outputs


def _write_json(path: Path, image_path: Path, rgb: np.ndarray, faces) -> None:
    """The image's faces as JSON, one face a line."""
    height, width = rgb.shape[:2]
    header = {"image": str(image_path), "width": width, "height": height}
    lines = [f"  {json.dumps(key)}: {json.dumps(value)}," for key, value in header.items()]
    records = [f"    {json.dumps(face_record(face))}" for face in faces]
    text = "\n".join(["{", *lines, '  "faces": [' + ("\n" + ",\n".join(records) + "\n  ]" if records else "]"), "}"])
    with atomic_output(path) as partial:
        partial.write_text(text + "\n")


def _drawn(rgb: np.ndarray, faces) -> np.ndarray:
    """`rgb` with each face's box and landmarks drawn in, lines scaled to the image's size."""
    image = Image.fromarray(rgb)
    draw = ImageDraw.Draw(image)
    line_width = max(1, round(max(image.size) / 600))
    radius = line_width + 1
    for face in faces:
        record = face_record(face)
        draw.rectangle(record["box"], outline=BOX_COLOUR, width=line_width)
        for (x, y), colour in zip(record["landmarks"], LANDMARK_COLOURS):
            draw.ellipse([x - radius, y - radius, x + radius, y + radius], fill=colour)
    return np.asarray(image)


def _device_bgr(rgb: np.ndarray):
    import cupy as cp

    return cp.asarray(swapped_red_blue(rgb))


def _host(values) -> np.ndarray:
    import cupy as cp

    return values if isinstance(values, np.ndarray) else cp.asnumpy(values)
