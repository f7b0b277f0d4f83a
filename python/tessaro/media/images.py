"""Image files through Pillow: reading photographs as RGB arrays, writing results, finding the images of a folder."""

from __future__ import annotations

import functools
import io
import struct
import threading
import warnings
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from PIL import Image, ImageOps, ImageSequence, UnidentifiedImageError

from .atomic_output import atomic_output
from .errors import MediaError, describe

# zlib's fastest level: the default (6) takes seconds on a large photograph for files some 40% smaller.
PNG_COMPRESS_LEVEL = 1
JPEG_QUALITY = 95
# EXIF's orientation tag, and its value for pixels stored upright.
ORIENTATION = 0x0112
UPRIGHT = 1
# The most pixels an image may have: 100 megapixels, more than most cameras take, some 300 MB as RGB before the
# copies the work makes.
DEFAULT_MAX_PIXELS = 100_000_000
_PILLOW_LIMIT_LOCK = threading.RLock()
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def image_frames(path: Path) -> int:
    """How many frames of `path` are its pictures (1 for a still image, more for an animated one or the pages of a
    TIFF); 0 when Pillow does not recognise the content (not the name) as an image. The further images of a phone's
    JPEG (MPO: previews, depth) are not its pictures. Only the file's header is read, whatever the image's size."""
    try:
        with _opened(path) as image:
            return getattr(image, "n_frames", 1) if image.format in MULTI_FRAME_FORMATS else 1
    except (UnidentifiedImageError, OSError):
        return 0


def animation_loop(path: Path) -> int | None:
    """How many times the animated image at `path` says to loop (0: for ever), None where it says nothing; only
    the header is read."""
    try:
        with _opened(path) as image:
            loop = image.info.get("loop")
            return loop if isinstance(loop, int) else None
    except (UnidentifiedImageError, OSError):
        return None


def is_transparent(path: Path) -> bool:
    """Whether the image at `path` has an alpha channel or a transparent colour; only the header is read."""
    try:
        with _opened(path) as image:
            return _has_transparency(image)
    except (UnidentifiedImageError, OSError):
        return False


def _has_transparency(image: Image.Image) -> bool:
    return "A" in image.getbands() or "transparency" in image.info


def read_image(path: Path, data: bytes | None = None, *, max_pixels: int = DEFAULT_MAX_PIXELS) -> np.ndarray:
    """The image at `path` as an (H, W, 3) uint8 RGB array, turned upright as its EXIF orientation says.

    `data` is the file's content where it was read already; `path` then only names it. An image of more than
    `max_pixels` pixels is MediaError before it is decoded: its memory would be many times that in bytes.
    """
    return _read(path, "RGB", data, max_pixels)


def read_alpha(path: Path, data: bytes | None = None, *, max_pixels: int = DEFAULT_MAX_PIXELS) -> np.ndarray | None:
    """The alpha channel of the image at `path` as an (H, W) uint8 array, upright as read_image turns it; None
    for an image without transparency. `data` and `max_pixels` as for read_image."""
    with _opened(path if data is None else io.BytesIO(data)) as image:
        if not _has_transparency(image):
            return None
    return _read(path, "RGBA", data, max_pixels)[..., 3]


def _read(path: Path, mode: str, data: bytes | None, max_pixels: int) -> np.ndarray:
    try:
        with _opened(path if data is None else io.BytesIO(data)) as image:
            width, height = image.size
            if width * height > max_pixels:
                raise MediaError(
                    f"{path} has {width} × {height} pixels ({width * height / 1e6:.0f} megapixels), more than the "
                    f"{max_pixels / 1e6:g} megapixels read at most; --max-megapixels raises the limit"
                )
            upright = ImageOps.exif_transpose(image)
            if upright.mode in DEEP_MODES:
                view = _eight_bits(_deep_pixels(upright))
                return np.dstack([view] * 3) if mode == "RGB" else np.dstack([view] * 3 + [np.full_like(view, 255)])
            return np.asarray(upright.convert(mode))
    except FileNotFoundError:
        raise MediaError(f"no such file: {path}") from None
    except UnidentifiedImageError:
        raise MediaError(f"{path} is not an image") from None
    except (OSError, ValueError) as error:
        raise MediaError(f"cannot read {path}: {describe(error)}") from None


@dataclass(frozen=True)
class DeepPixels:
    """The grey values of an image of more than 8 bits (16-bit or 32-bit integers, floats) as its file holds them,
    with the range that read_image scales to 0 to 255 for the networks."""

    values: np.ndarray
    mode: str
    low: float
    high: float

    @property
    def not_numbers(self) -> int:
        return int(np.isnan(self.values).sum()) if self.values.dtype.kind == "f" else 0


def read_deep(path: Path, data: bytes | None = None) -> DeepPixels | None:
    """The pixels of the image at `path` where they have more than 8 bits (Pillow's modes I;16, I and F), upright
    as read_image turns them; None for any other image. `data` as for read_image."""
    try:
        with _opened(path if data is None else io.BytesIO(data)) as image:
            if image.mode not in DEEP_MODES:
                return None
            return _deep_pixels(ImageOps.exif_transpose(image))
    except (OSError, ValueError, SyntaxError) as error:
        raise MediaError(f"cannot read {path}: {describe(error)}") from None


def write_deep(
    path: Path, deep: DeepPixels, swapped: np.ndarray, view: np.ndarray, metadata: ImageMetadata | None = None
) -> bool:
    """Writes the image whose pixels are `deep`, where `view` (its 8-bit RGB as read_image gave it) became
    `swapped`: the pixels the swap changed take the new grey, scaled back to `deep`'s range; every other keeps its
    value exactly. In `deep`'s mode where the format of `path` holds it (True), else as 8-bit `swapped` (False)."""
    check_writable_format(path)
    image_format = Image.registered_extensions()[path.suffix.lower()]
    if not _holds_mode(image_format, deep.mode):
        write_image(path, swapped, None, metadata)
        return False
    changed = np.any(swapped != view, axis=2)
    grey = swapped.astype(np.float64) @ np.array([0.299, 0.587, 0.114])
    values = deep.values.copy()
    scaled = deep.low + grey[changed] / 255 * (deep.high - deep.low)
    values[changed] = scaled if values.dtype.kind == "f" else np.rint(scaled).astype(values.dtype)
    image = Image.fromarray(values, mode=None if deep.mode.startswith("I;16") else deep.mode)
    with atomic_output(path) as partial:
        image.save(partial, format=image_format, **(metadata or ImageMetadata()).save_options())
    return True


def _deep_pixels(image: Image.Image) -> DeepPixels:
    values = np.asarray(image)
    if image.mode == "F":
        low, high = 0.0, 1.0
    elif values.min() >= 0 and values.max() <= 65535:
        # 16-bit values, however they are stored: their own range.
        low, high = 0.0, 65535.0
    else:
        low, high = float(values.min()), float(max(values.max(), values.min() + 1))
    return DeepPixels(values, image.mode, low, high)


def _eight_bits(deep: DeepPixels) -> np.ndarray:
    """The grey values scaled from their range to 0 to 255, not a number read as 0: what the networks see."""
    scaled = (np.nan_to_num(deep.values.astype(np.float64), nan=deep.low) - deep.low) / (deep.high - deep.low)
    return np.rint(np.clip(scaled, 0, 1) * 255).astype(np.uint8)


@functools.cache
def _holds_mode(image_format: str, mode: str) -> bool:
    """Whether Pillow writes `image_format` in the deep `mode` and reads it back so."""
    sample = Image.fromarray(np.zeros((2, 2), dtype=np.uint16)) if mode.startswith("I;16") else Image.new(mode, (2, 2))
    written = io.BytesIO()
    try:
        sample.save(written, format=image_format)
        written.seek(0)
        with Image.open(written) as image:
            return image.mode == sample.mode
    except (OSError, ValueError, SyntaxError):
        return False


def _opened(source) -> Image.Image:
    """`source` opened by Pillow (its header read), with Pillow's guard against images too large to decode set
    aside: read_image has a limit of its own, which says how to raise it. (Pillow keeps its guard in a global,
    which it reads when it opens a file, hence the lock.)"""
    with _PILLOW_LIMIT_LOCK, warnings.catch_warnings():
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)
        saved = Image.MAX_IMAGE_PIXELS
        Image.MAX_IMAGE_PIXELS = None
        try:
            return Image.open(source)
        finally:
            Image.MAX_IMAGE_PIXELS = saved


def check_writable_format(path: Path) -> None:
    """Raises MediaError unless Pillow can write a colour image in the format that the suffix of `path` names."""
    image_format = Image.registered_extensions().get(path.suffix.lower())
    if image_format is None or image_format not in Image.SAVE:
        raise MediaError(
            f"cannot write {path}: no image format to write is known by the suffix "
            f"{path.suffix or '(none)'!r}; use .png or .jpg"
        )
    refusal = _colour_refusal(image_format)
    if refusal:
        raise MediaError(f"cannot write {path}: Pillow cannot write a colour image as {image_format} ({refusal})")


@functools.cache
def _colour_refusal(image_format: str) -> str | None:
    """What Pillow says when it is asked to write a colour image as `image_format`, None where it writes it: some
    formats hold only black and white or a palette, others need a plug-in that is not installed."""
    try:
        Image.new("RGB", (2, 2)).save(io.BytesIO(), format=image_format)
    except (OSError, ValueError) as error:
        return describe(error)
    return None


@dataclass(frozen=True)
class ImageMetadata:
    """What an image file says of its pixels beyond them: its colour profile (ICC), and its EXIF with the
    orientation reset, since read_image turns the pixels upright."""

    icc_profile: bytes | None = None
    exif: bytes | None = None

    def save_options(self) -> dict:
        options: dict = {}
        if self.icc_profile:
            options["icc_profile"] = self.icc_profile
        if self.exif:
            options["exif"] = self.exif
        return options


def read_metadata(path: Path, data: bytes | None = None) -> ImageMetadata:
    """The colour profile and EXIF of the image at `path` (`data` as for read_image), for write_image to keep."""
    try:
        with _opened(path if data is None else io.BytesIO(data)) as image:
            if image.format == "PNG" and "exif" not in image.info:
                # Pillow looks for EXIF after the pixels by decoding them all; the chunks tell without that.
                late = _png_exif_chunk(path if data is None else io.BytesIO(data))
                if late is None:
                    return ImageMetadata(image.info.get("icc_profile") or None, None)
                image.info["exif"] = b"Exif\x00\x00" + late
            exif = image.getexif()
            if ORIENTATION in exif:
                exif[ORIENTATION] = UPRIGHT
            return ImageMetadata(image.info.get("icc_profile") or None, exif.tobytes() if len(exif) else None)
    except (OSError, ValueError, SyntaxError):
        # Metadata it cannot read is metadata it cannot keep; the pixels are read_image's to refuse.
        return ImageMetadata()


def _png_exif_chunk(source) -> bytes | None:
    """The content of the eXIf chunk of the PNG at `source` (a path or a file), found by walking its chunks
    without decoding any; None where it has none, or where its chunks end early."""
    with open(source, "rb") if isinstance(source, (str, Path)) else source as file:
        if file.read(len(_PNG_SIGNATURE)) != _PNG_SIGNATURE:
            return None
        while len(header := file.read(8)) == 8:
            length, kind = struct.unpack(">I4s", header)
            if kind == b"eXIf":
                content = file.read(length)
                return content if len(content) == length else None
            if kind == b"IEND":
                return None
            file.seek(length + 4, io.SEEK_CUR)  # the content and its CRC
    return None


def write_image(
    path: Path, rgb: np.ndarray, alpha: np.ndarray | None = None, metadata: ImageMetadata | None = None
) -> None:
    """Writes an (H, W, 3) uint8 RGB array to `path`, in the format its suffix names, atomically; with the
    (H, W) `alpha` channel where the format keeps one (keeps_alpha), and the colour profile and EXIF of
    `metadata` where it holds them."""
    check_writable_format(path)
    image_format = Image.registered_extensions()[path.suffix.lower()]
    if alpha is not None and keeps_alpha(image_format):
        image = Image.fromarray(np.dstack([rgb, alpha]))
    else:
        image = Image.fromarray(rgb)
    options = (metadata or ImageMetadata()).save_options()
    with atomic_output(path) as partial:
        image.save(partial, format=image_format, compress_level=PNG_COMPRESS_LEVEL, quality=JPEG_QUALITY, **options)


@functools.cache
def keeps_alpha(image_format: str) -> bool:
    """Whether Pillow writes `image_format` with an alpha channel (or a transparent colour) that it reads back."""
    pixels = np.full((4, 4, 4), 255, dtype=np.uint8)
    pixels[0, 0, 3] = 0
    written = io.BytesIO()
    try:
        Image.fromarray(pixels).save(written, format=image_format)
        written.seek(0)
        with Image.open(written) as image:
            return _has_transparency(image)
    except (OSError, ValueError, SyntaxError):
        return False


# The sides of the square pictures that each icon format holds; Pillow resizes an image to them.
ICON_SIDES = {"ICO": (16, 24, 32, 48, 64, 128, 256), "ICNS": (16, 32, 64, 128, 256, 512, 1024)}
# Pillow's modes of more than 8 bits a pixel: 16-bit grey (in its byte orders), 32-bit integers, floats.
DEEP_MODES = {"I;16", "I;16L", "I;16B", "I;16N", "I", "F"}
# The formats Pillow writes several frames (or pages) into, and those of them that show frames in time.
MULTI_FRAME_FORMATS = {"GIF", "PNG", "WEBP", "TIFF"}
ANIMATION_FORMATS = {"GIF", "PNG", "WEBP"}
# How long a frame of an animation shows where its file does not say, in milliseconds.
DEFAULT_FRAME_MS = 100


@dataclass(frozen=True)
class ImageFrames:
    """Every frame of an animated image, or every page of a multi-page one, as read_image reads one image, with
    what a writer needs to keep them: their transparency, how long each shows and how often the whole repeats."""

    frames: list[np.ndarray]
    alphas: list[np.ndarray | None]
    durations: list[float]
    loop: int | None


def read_frames(path: Path, *, max_pixels: int = DEFAULT_MAX_PIXELS) -> ImageFrames:
    """Every frame of the image at `path`, each whole (composed over the frames before it, as a viewer shows it)
    as an (H, W, 3) uint8 RGB array; MediaError as read_image gives it."""
    frames, alphas, durations = [], [], []
    try:
        with _opened(path) as image:
            width, height = image.size
            if width * height * getattr(image, "n_frames", 1) > max_pixels:
                raise MediaError(
                    f"{path} has {getattr(image, 'n_frames', 1)} frames of {width} × {height} pixels, more than the "
                    f"{max_pixels / 1e6:g} megapixels read at most; --max-megapixels raises the limit"
                )
            transparent = _has_transparency(image)
            loop = image.info.get("loop")
            for frame in ImageSequence.Iterator(image):
                rgba = np.asarray(frame.convert("RGBA"))
                frames.append(np.ascontiguousarray(rgba[..., :3]))
                alphas.append(np.ascontiguousarray(rgba[..., 3]) if transparent or rgba[..., 3].min() < 255 else None)
                durations.append(float(frame.info.get("duration") or DEFAULT_FRAME_MS))
    except FileNotFoundError:
        raise MediaError(f"no such file: {path}") from None
    except UnidentifiedImageError:
        raise MediaError(f"{path} is not an image") from None
    except (OSError, ValueError, EOFError) as error:
        raise MediaError(f"cannot read {path}: {describe(error)}") from None
    return ImageFrames(frames, alphas, durations, loop)


def check_writable_frames(path: Path, count: int) -> None:
    """Raises MediaError unless the format that the suffix of `path` names holds `count` frames (or pages)."""
    check_writable_format(path)
    image_format = Image.registered_extensions()[path.suffix.lower()]
    if count > 1 and image_format not in MULTI_FRAME_FORMATS:
        raise MediaError(
            f"cannot write {path}: {image_format} holds one image, and this one has {count} frames; write a "
            ".gif, .png, .webp or .tiff file"
        )


def write_frames(
    path: Path, rgbs: list[np.ndarray], source: ImageFrames, metadata: ImageMetadata | None = None
) -> None:
    """Writes the frames `rgbs` (one for each of `source`'s) to `path`, atomically, in the format its suffix
    names, with `source`'s transparency where the format keeps it, durations and loop count."""
    check_writable_frames(path, len(rgbs))
    image_format = Image.registered_extensions()[path.suffix.lower()]
    alpha = keeps_alpha(image_format)
    images = [
        Image.fromarray(np.dstack([rgb, mask]) if alpha and mask is not None else rgb)
        for rgb, mask in zip(rgbs, source.alphas, strict=True)
    ]
    options = (metadata or ImageMetadata()).save_options()
    if image_format in ANIMATION_FORMATS:
        options["duration"] = source.durations
        if source.loop is not None:
            options["loop"] = source.loop
        if image_format == "GIF" and any(mask is not None for mask in source.alphas):
            # Each frame is whole: the one before it goes, so that it does not show through the transparent parts.
            options["disposal"] = 2
    with atomic_output(path) as partial:
        images[0].save(
            partial,
            format=image_format,
            save_all=len(images) > 1,
            append_images=images[1:],
            compress_level=PNG_COMPRESS_LEVEL,
            quality=JPEG_QUALITY,
            **options,
        )


def image_files(folder: Path) -> list[Path]:
    """The files of `folder` (not of its sub-folders) whose suffix names an image format Pillow reads, by name.

    Hidden files (a leading dot) are left out, the command's own half-written outputs among them.
    """
    return sorted(path for path in _visible(folder) if path.is_file() and _readable_suffix(path))


def not_images(folder: Path) -> tuple[int, int]:
    """What image_files leaves out of `folder` but hidden files: its sub-folders, and its other files (videos,
    documents, images whose suffix names no format Pillow reads)."""
    entries = list(_visible(folder))
    folders = sum(1 for path in entries if path.is_dir())
    others = sum(1 for path in entries if not path.is_dir() and not (path.is_file() and _readable_suffix(path)))
    return folders, others


def _visible(folder: Path) -> Iterator[Path]:
    return (path for path in folder.iterdir() if not path.name.startswith("."))


def _readable_suffix(path: Path) -> bool:
    return Image.registered_extensions().get(path.suffix.lower()) in Image.OPEN


def swapped_red_blue(image: np.ndarray) -> np.ndarray:
    """`image` with red and blue swapped, in a new contiguous array: Pillow's RGB to the detectors' BGR, or back."""
    return np.ascontiguousarray(image[..., ::-1])


def icon_resizing(path: Path, width: int, height: int) -> str | None:
    """What an icon file (.ico, .icns) does to a `width` × `height` image, where it stores it at another size; None
    for every other file, and for an icon of a size it holds."""
    image_format = Image.registered_extensions().get(path.suffix.lower())
    sides = ICON_SIDES.get(image_format or "")
    if sides is None or (width == height and width in sides):
        return None
    return (
        f"{path} is a {image_format} icon, which holds square pictures of {min(sides)} to {max(sides)} pixels: "
        f"the {width} × {height} image is stored resized"
    )
