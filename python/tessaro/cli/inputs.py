"""What the command is given and where it writes its results, checked before any work."""

from __future__ import annotations

import os
from pathlib import Path

from tessaro.media.images import check_writable_format, not_images
from tessaro.media.kinds import InputKind
from tessaro.media.video import check_writable_video

from .console import Console, counted
from .errors import CommandError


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


def warn_skipped(folder: Path, console: Console) -> None:
    """One line on what of `folder` a folder run leaves, if anything: its sub-folders and its files that are not
    images (hidden files aside)."""
    folders, others = not_images(folder)
    parts = []
    if others:
        parts.append(f"{counted(others, 'file')} that {'is not an image' if others == 1 else 'are not images'}")
    if folders:
        parts.append(counted(folders, "sub-folder"))
    if parts:
        console.warn(f"{' and '.join(parts)} in {folder} skipped: a folder run reads the images in it alone")
