"""What the command is given to work on: an image, a folder of images or a video, and where its results go."""

from __future__ import annotations

import enum
import os
from pathlib import Path

from .errors import CommandError
from .images import check_writable_format, image_frames
from .video import check_writable_video, is_video


class InputKind(enum.Enum):
    IMAGE = "image"
    FOLDER = "folder"
    VIDEO = "video"


def input_kind(path: Path) -> InputKind:
    """What `path` holds, judged by its content; CommandError for a path that holds nothing the command takes."""
    if not path.exists():
        raise CommandError(f"no such file or folder: {path}")
    if path.is_dir():
        return InputKind.FOLDER
    if not os.access(path, os.R_OK):
        raise CommandError(f"cannot read {path}: permission denied")
    # Pillow first: FFmpeg opens many image formats as one-frame videos. An animated image (a GIF) is a video
    # where FFmpeg reads it as one, so that every frame is swapped.
    frames = image_frames(path)
    if frames > 1 and is_video(path):
        return InputKind.VIDEO
    if frames:
        return InputKind.IMAGE
    if is_video(path):
        return InputKind.VIDEO
    raise CommandError(f"{path} is neither an image nor a video")


def swap_output(input_path: Path, kind: InputKind, out: Path) -> Path:
    """Where `swap` writes the result for `input_path`: `out`, or for an image or video given an existing
    folder, the input's name inside it. CommandError when that would overwrite the input."""
    if kind is not InputKind.FOLDER and out.is_dir():
        out = out / input_path.name
    if kind is InputKind.FOLDER and out.exists() and not out.is_dir():
        raise CommandError(f"--out {out} is a file, but the input {input_path} is a folder: give a folder")
    if same_file(input_path, out):
        what = "folder" if kind is InputKind.FOLDER else kind.value
        raise CommandError(
            f"--out {out} is the input {what} itself, which the swap would overwrite: choose another path"
        )
    if kind is InputKind.IMAGE:
        check_writable_format(out)
    if kind is InputKind.VIDEO:
        check_writable_video(input_path, out)
    return out


def same_file(first: Path, second: Path) -> bool:
    """Whether the two paths name one file or folder, through links and relative parts too."""
    try:
        return os.path.samefile(first, second)
    except OSError:
        return first.resolve() == second.resolve()
