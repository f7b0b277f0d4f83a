"""``tessaro swap``: one identity on every face of an image, of each image of a folder, or of each frame of a video."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
from PIL import Image

from tessaro.media.atomic_output import output_folder
from tessaro.media.errors import MediaError
from tessaro.media.images import (
    MULTI_FRAME_FORMATS,
    check_writable_format,
    icon_resizing,
    image_files,
    image_frames,
    read_alpha,
    read_deep,
    read_frames,
    read_image,
    read_metadata,
    swapped_red_blue,
    write_deep,
    write_frames,
    write_image,
)
from tessaro.media.kinds import InputKind, input_kind
from tessaro.media.video import left_out_streams, rewrite_video, video_info

from .arguments import DEFAULT_BATCH_FRAMES, tiling_for
from .console import Console, counted
from .errors import CommandError
from .inputs import swap_output, warn_skipped
from .latent import latent_from_face, load_latent
from .models import check_device, check_models, open_detector, open_encoder, open_swapper
from .module_output import ModuleOutput
from .not_written import not_written
from .progress import progress_bar

if TYPE_CHECKING:
    from tessaro.faces import HostFrameSwapper, SwapCounts

# Faces in one network pass of the swapper, as many as its TensorRT engine takes.
MAX_FACES_PER_RUN = 16


def swap(arguments: argparse.Namespace, console: Console) -> int:
    kind = input_kind(arguments.input)
    if kind is InputKind.VIDEO and image_frames(arguments.input) > 1 and _holds_frames(arguments.input, arguments.out):
        # An animated image into an image file: Pillow keeps each frame's time, the loop and the transparency.
        kind = InputKind.IMAGE
    out = swap_output(arguments.input, kind, arguments.out)
    if kind is InputKind.VIDEO:
        for line in left_out_streams(arguments.input, out):
            console.warn(line)
    images = folder_images(arguments.input, out, console) if kind is InputKind.FOLDER else []
    # Single images are read before the models load, so that a damaged one is reported at once.
    photo = read_image(arguments.input, max_pixels=arguments.max_pixels) if kind is InputKind.IMAGE else None
    latent = load_latent(arguments.latent) if arguments.latent is not None else None
    source = read_image(arguments.source, max_pixels=arguments.max_pixels) if latent is None else None
    check_device(arguments, encoder=latent is None)
    check_models(arguments, encoder=latent is None)
    module_output = ModuleOutput(console, arguments.verbose)
    with module_output.setting_up():
        detector = open_detector(arguments)
        swapper = open_swapper(arguments)
        encoder = open_encoder(arguments) if latent is None else None
    if source is not None:
        with module_output.working():
            latent = latent_from_face(arguments.source, source, detector, encoder, arguments.threshold, console)

    import cupy as cp

    from tessaro.faces import FaceSwapper, HostFrameSwapper

    frame_swapper = HostFrameSwapper(
        FaceSwapper(
            detector,
            swapper,
            cp.asarray(latent),
            threshold=arguments.threshold,
            max_batch=MAX_FACES_PER_RUN,
            tiling=tiling_for(arguments, kind is InputKind.VIDEO),
        )
    )
    failed: list[Path] = []
    with module_output.working():
        if kind is InputKind.VIDEO:
            _swap_video(arguments.input, out, frame_swapper, arguments.batch_frames, console)
        elif kind is InputKind.FOLDER:
            failed = _swap_folder(images, out, frame_swapper, console, arguments.max_pixels)
        else:
            assert photo is not None
            with output_folder(out.parent):
                _swap_photo(arguments.input, photo, out, frame_swapper, arguments.max_pixels, console)
    report_swap(arguments.input, kind, out, frame_swapper.counts, console, len(images) - len(failed))
    summary = module_output.summary()
    if summary:
        console.say(summary)
    if failed:
        raise not_written(failed, len(images))
    return 0


def _holds_frames(source: Path, out: Path) -> bool:
    """Whether the file that --out names for `source` is an image of a format that holds several frames."""
    target = out / source.name if out.is_dir() else out
    return Image.registered_extensions().get(target.suffix.lower()) in MULTI_FRAME_FORMATS


def folder_images(folder: Path, out: Path, console: Console) -> list[Path]:
    """The images of `folder` to swap into the folder `out`, with a warning of what else the folder holds;
    CommandError when it has none or `out` cannot take one."""
    images = image_files(folder)
    if not images:
        raise CommandError(f"no images in the folder {folder}")
    warn_skipped(folder, console)
    for image in images:
        check_writable_format(out / image.name)
    return images


def _swap_photo(
    photo: Path, rgb: np.ndarray, out: Path, frame_swapper: HostFrameSwapper, max_pixels: int, console: Console
) -> None:
    """Writes the pixels `rgb` of `photo` swapped to `out`, with the photo's transparency, colour profile and EXIF
    kept where the format of `out` holds them; every frame of an animated photo, every page of a TIFF."""
    if image_frames(photo) > 1:
        frames = read_frames(photo, max_pixels=max_pixels)
        swapped_frames: list[np.ndarray] = []
        for start in range(0, len(frames.frames), DEFAULT_BATCH_FRAMES):
            batch = [swapped_red_blue(frame) for frame in frames.frames[start : start + DEFAULT_BATCH_FRAMES]]
            swapped_frames.extend(swapped_red_blue(frame) for frame in frame_swapper(batch))
        write_frames(out, swapped_frames, frames, read_metadata(photo))
        return
    (swapped_photo,) = frame_swapper([swapped_red_blue(rgb)])
    swapped = swapped_red_blue(swapped_photo)
    resizing = icon_resizing(out, rgb.shape[1], rgb.shape[0])
    if resizing:
        console.warn(resizing)
    deep = read_deep(photo)
    if deep is None:
        write_image(out, swapped, read_alpha(photo, max_pixels=max_pixels), read_metadata(photo))
        return
    if deep.not_numbers:
        console.warn(
            f"{counted(deep.not_numbers, 'pixel')} of {photo} are not numbers (NaN): the face search reads them as "
            "black, and they are written as they were"
        )
    if not write_deep(out, deep, swapped, rgb, read_metadata(photo)):
        console.warn(
            f"{out}: a {out.suffix} file holds no {deep.mode} pixels, so it is written in 8 bits; a .tiff file "
            "keeps them"
        )


def _swap_folder(
    images: list[Path], out: Path, frame_swapper: HostFrameSwapper, console: Console, max_pixels: int
) -> list[Path]:
    """Each image of the folder, one at a time (they may all differ in size); the images that could not be read or
    written, each said as it fails, while the others go on."""
    failed = []
    with output_folder(out), progress_bar(console, len(images), "image", "swap") as progress:
        for image in images:
            faces_before = frame_swapper.counts.faces
            try:
                rgb = read_image(image, max_pixels=max_pixels)
                _swap_photo(image, rgb, out / image.name, frame_swapper, max_pixels, console)
            except MediaError as error:
                console.warn(f"{error}; not written")
                failed.append(image)
            else:
                if frame_swapper.counts.faces == faces_before:
                    console.warn(f"no faces found in {image}; written unchanged")
            progress.update()
    return failed


def _swap_video(video: Path, out: Path, frame_swapper: HostFrameSwapper, batch_frames: int, console: Console) -> None:
    info = video_info(video)
    with output_folder(out.parent), progress_bar(console, info.frames, "frame", "swap") as progress:
        written = rewrite_video(video, out, frame_swapper, batch_frames, progress.update)
    if info.frames and written < info.frames:
        console.warn(
            f"{video} holds {written} of the {info.frames} frames its container declares: it is cut short; "
            f"the {counted(written, 'frame')} there are written, the sound with them"
        )


def report_swap(
    source: Path, kind: InputKind, out: Path, counts: SwapCounts, console: Console, images: int | None = None
) -> None:
    """The lines that close a swap of `source` into `out`: what was swapped, or where no face was found. A folder's
    `images` are counted as given, or as the frames swapped (one each, where none is animated)."""
    # An animated image is told of as a video is, frame by frame.
    if kind is InputKind.VIDEO or (kind is InputKind.IMAGE and counts.frames > 1):
        if counts.frames_without_faces:
            console.warn(
                f"no faces found in {counts.frames_without_faces} of the {counts.frames} frames "
                f"of {source}; they are written unchanged"
            )
        console.say(f"{out}: {counted(counts.frames, 'frame')}, {counted(counts.faces, 'face')} swapped")
    elif kind is InputKind.FOLDER:
        written = counts.frames if images is None else images
        console.say(f"{out}: {counted(written, 'image')}, {counted(counts.faces, 'face')} swapped")
    elif counts.faces:
        console.say(f"{out}: {counted(counts.faces, 'face')} swapped")
    else:
        console.warn(f"no faces found in {source}; written unchanged to {out}")
