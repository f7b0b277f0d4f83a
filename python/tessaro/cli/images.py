"""Image files through Pillow: reading photographs as RGB arrays, writing results, finding the images of a folder."""

from __future__ import annotations

from pathlib import Path

import numpy as np
from PIL import Image, ImageOps, UnidentifiedImageError

from .atomic_output import atomic_output
from .errors import CommandError, describe

# zlib's fastest level: the default (6) takes seconds on a large photograph for files some 40% smaller.
PNG_COMPRESS_LEVEL = 1
JPEG_QUALITY = 95


def is_image(path: Path) -> bool:
    """Whether Pillow recognises the content of `path` (not its name) as an image."""
    try:
        with Image.open(path):
            return True
    except (UnidentifiedImageError, OSError):
        return False


def read_image(path: Path) -> np.ndarray:
    """The image at `path` as an (H, W, 3) uint8 RGB array, turned upright as its EXIF orientation says."""
    try:
        with Image.open(path) as image:
            return np.asarray(ImageOps.exif_transpose(image).convert("RGB"))
    except FileNotFoundError:
        raise CommandError(f"no such file: {path}") from None
    except UnidentifiedImageError:
        raise CommandError(f"{path} is not an image") from None
    except (OSError, ValueError, Image.DecompressionBombError) as error:
        raise CommandError(f"cannot read {path}: {describe(error)}") from None


def check_writable_format(path: Path) -> None:
    """Raises CommandError unless Pillow can write an image in the format that the suffix of `path` names."""
    image_format = Image.registered_extensions().get(path.suffix.lower())
    if image_format is None or image_format not in Image.SAVE:
        raise CommandError(f"cannot write {path}: no image format to write is known by the suffix "
                           f"{path.suffix or '(none)'!r}; use .png or .jpg")


def write_image(path: Path, rgb: np.ndarray) -> None:
    """Writes an (H, W, 3) uint8 RGB array to `path`, in the format its suffix names, atomically."""
    check_writable_format(path)
    image = Image.fromarray(rgb)
    with atomic_output(path) as partial:
        image.save(partial, format=Image.registered_extensions()[path.suffix.lower()],
                   compress_level=PNG_COMPRESS_LEVEL, quality=JPEG_QUALITY)


def image_files(folder: Path) -> list[Path]:
    """The files of `folder` (not of its sub-folders) whose suffix names an image format Pillow reads, by name.

    Hidden files (a leading dot) are left out, the command's own half-written outputs among them.
    """
    readable = {suffix for suffix, image_format in Image.registered_extensions().items() if image_format in Image.OPEN}
    return sorted(path for path in folder.iterdir()
                  if path.is_file() and not path.name.startswith(".") and path.suffix.lower() in readable)
