"""What a path holds, judged by its content: an image, a folder of images or a video."""

from __future__ import annotations

import enum
import os
from pathlib import Path

from PIL import Image

from .errors import MediaError, describe
from .images import image_frames
from .video import is_video, video_opening

# The suffixes of video files: one that FFmpeg cannot open is a damaged video, not a file of another kind.
VIDEO_SUFFIXES = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".ts", ".mts", ".m2ts", ".flv", ".wmv", ".mpg"}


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
    image_format = Image.registered_extensions().get(path.suffix.lower())
    if image_format is not None:
        # FFmpeg would open it as a one-frame video, which it is not.
        raise MediaError(
            f"cannot read {path}: Pillow does not find a {image_format} image in it (its content is damaged or of "
            "another kind)"
        )
    opening = video_opening(path)
    if opening is None:
        return InputKind.VIDEO
    if path.suffix.lower() in VIDEO_SUFFIXES:
        raise MediaError(f"cannot read {path}: {describe(opening)}")
    raise MediaError(f"{path} is neither an image nor a video")
