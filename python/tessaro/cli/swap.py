"""``tessaro swap``: one identity on every face of an image, of each image of a folder, or of each frame of a video."""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

from .console import Console, counted
from .errors import CommandError
from .images import check_writable_format, image_files, read_alpha, read_image, write_image
from .inputs import InputKind, input_kind, swap_output
from .latent import latent_from_face, load_latent
from .models import open_detector, open_encoder, open_swapper
from .module_output import ModuleOutput
from .progress import progress_bar
from .video import rewrite_video, video_info

# Faces in one network pass of the swapper, as many as its TensorRT engine takes.
MAX_FACES_PER_RUN = 16


class FrameSwap:
    """The device work of one batch of frames, with the count of the frames in which no face was found."""

    def __init__(self, face_swapper) -> None:
        self.face_swapper = face_swapper
        self.frames = 0
        self.frames_without_faces = 0
        self.faces = 0

    def __call__(self, frames_bgr: list[np.ndarray]) -> list[np.ndarray]:
        import cupy as cp

        swapped = self.face_swapper([cp.asarray(frame) for frame in frames_bgr])
        counts = [len(faces) for faces in self.face_swapper.last_faces]
        self.frames += len(frames_bgr)
        self.faces += sum(counts)
        self.frames_without_faces += sum(1 for count in counts if count == 0)
        return [cp.asnumpy(frame) for frame in swapped]


def swap(arguments: argparse.Namespace, console: Console) -> int:
    if arguments.ray is not None:
        from .cluster import swap_on_cluster

        return swap_on_cluster(arguments, console)
    kind = input_kind(arguments.input)
    out = swap_output(arguments.input, kind, arguments.out)
    images = folder_images(arguments.input, out) if kind is InputKind.FOLDER else []
    # Single images are read before the models load, so that a damaged one is reported at once.
    photo = read_image(arguments.input) if kind is InputKind.IMAGE else None
    latent = load_latent(arguments.latent) if arguments.latent is not None else None
    source = read_image(arguments.source) if latent is None else None
    module_output = ModuleOutput(console)
    with module_output.setting_up():
        detector = open_detector(arguments)
        swapper = open_swapper(arguments)
        encoder = open_encoder(arguments) if latent is None else None
    if latent is None:
        with module_output.working():
            latent = latent_from_face(arguments.source, source, detector, encoder, arguments.threshold, console)

    import cupy as cp

    from tessaro.faces import FaceSwapper

    frame_swap = FrameSwap(
        FaceSwapper(detector, swapper, cp.asarray(latent), threshold=arguments.threshold, max_batch=MAX_FACES_PER_RUN)
    )
    with module_output.working():
        if kind is InputKind.VIDEO:
            _swap_video(arguments.input, out, frame_swap, arguments.batch_frames, console)
        elif kind is InputKind.FOLDER:
            _swap_folder(images, out, frame_swap, console)
        else:
            _swap_photo(photo, read_alpha(arguments.input), out, frame_swap)
    report_swap(arguments.input, kind, out, frame_swap, console)
    summary = module_output.summary()
    if summary:
        console.say(summary)
    return 0


def folder_images(folder: Path, out: Path) -> list[Path]:
    """The images of `folder` to swap into the folder `out`; CommandError when it has none or `out` cannot take one."""
    images = image_files(folder)
    if not images:
        raise CommandError(f"no images in the folder {folder}")
    for image in images:
        check_writable_format(out / image.name)
    return images


def _swap_photo(rgb: np.ndarray, alpha: np.ndarray | None, out: Path, frame_swap: FrameSwap) -> None:
    """Writes `rgb` swapped to `out`, with the photo's transparency `alpha` kept."""
    (swapped,) = frame_swap([_bgr(rgb)])
    out.parent.mkdir(parents=True, exist_ok=True)
    write_image(out, _bgr(swapped), alpha)


def _swap_folder(images: list[Path], out: Path, frame_swap: FrameSwap, console: Console) -> None:
    """Each image of the folder, one at a time: they may all differ in size."""
    out.mkdir(parents=True, exist_ok=True)
    with progress_bar(console, len(images), "image", "swap") as progress:
        for image in images:
            faces_before = frame_swap.faces
            _swap_photo(read_image(image), read_alpha(image), out / image.name, frame_swap)
            if frame_swap.faces == faces_before:
                console.warn(f"no faces found in {image}; written unchanged")
            progress.update()


def _swap_video(video: Path, out: Path, frame_swap: FrameSwap, batch_frames: int, console: Console) -> None:
    info = video_info(video)
    out.parent.mkdir(parents=True, exist_ok=True)
    with progress_bar(console, info.frames, "frame", "swap") as progress:
        rewrite_video(video, out, frame_swap, batch_frames, progress.update)


def report_swap(source: Path, kind: InputKind, out: Path, frame_swap: FrameSwap, console: Console) -> None:
    """The lines that close a swap of `source` into `out`: what was swapped, or where no face was found."""
    if kind is InputKind.VIDEO:
        if frame_swap.frames_without_faces:
            console.warn(
                f"no faces found in {frame_swap.frames_without_faces} of the {frame_swap.frames} frames "
                f"of {source}; they are written unchanged"
            )
        console.say(f"{out}: {counted(frame_swap.frames, 'frame')}, {counted(frame_swap.faces, 'face')} swapped")
    elif kind is InputKind.FOLDER:
        console.say(f"{out}: {counted(frame_swap.frames, 'image')}, {counted(frame_swap.faces, 'face')} swapped")
    elif frame_swap.faces:
        console.say(f"{out}: {counted(frame_swap.faces, 'face')} swapped")
    else:
        console.warn(f"no faces found in {source}; written unchanged to {out}")


def _bgr(rgb: np.ndarray) -> np.ndarray:
    """Red and blue swapped (either way), in a new contiguous array."""
    return np.ascontiguousarray(rgb[..., ::-1])
