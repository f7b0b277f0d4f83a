"""What a path holds, judged by its content: an image, a folder of images or a video."""

from __future__ import annotations

import enum
import os
from pathlib import Path

from .errors import MediaError
from .images import image_frames
from .video import is_video


class InputKind(enum.Enum):
    IMAGE = "image"
    FOLDER = "folder"
    VIDEO = "video"


def input_kind(path: Path) -> InputKind:
    """What `path` holds, judged by its content; MediaError for a path that holds nothing to work on."""
    if not path.exists():
        raise MediaError(f"no such file or folder: {path}")
    if path.is_dir():
        return InputKind.FOLDER
    if not os.access(path, os.R_OK):
        raise MediaError(f"cannot read {path}: permission denied")
    # Pillow first: FFmpeg opens many image formats as one-frame videos. An animated image (a GIF) is a video
    # where FFmpeg reads it as one, so that every frame is swapped.
    frames = image_frames(path)
    if frames > 1 and is_video(path):
        return InputKind.VIDEO
    if frames:
        return InputKind.IMAGE
    if is_video(path):
        return InputKind.VIDEO
    raise MediaError(f"{path} is neither an image nor a video")
