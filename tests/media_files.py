"""Small images and videos for the command's tests, and what the tests read back from them."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import av
import numpy as np
from PIL import Image

# Bright enough for the generated detector to score it a face.
GREY = 200
# Newton's portrait at a third of its size, and where his face is in it (x1, y1, x2, y2): forehead to chin,
# cheek to cheek, read off the photograph.
PORTRAIT_SCALE = 3
PORTRAIT_FACE = (335 / 3, 95 / 3, 440 / 3, 235 / 3)


def portrait(testdata: Path) -> np.ndarray:
    """Newton's portrait, 256 by 144 pixels, RGB."""
    with Image.open(testdata / "portrait_newton.png") as photo:
        return np.asarray(photo.convert("RGB").resize((768 // PORTRAIT_SCALE, 432 // PORTRAIT_SCALE)))


def picture(width: int, height: int, squares: list[tuple[int, int, int]], shade: int = GREY) -> np.ndarray:
    """A black RGB picture with grey squares (left, top, side): the generated detector's faces."""
    rgb = np.zeros((height, width, 3), dtype=np.uint8)
    for left, top, side in squares:
        rgb[top : top + side, left : left + side] = shade
    return rgb


def write_picture(path: Path, rgb: np.ndarray) -> Path:
    Image.fromarray(rgb).save(path)
    return path


@dataclass(frozen=True)
class VideoFacts:
    """What the tests compare between a video and the one the command writes from it."""

    frames: int
    frame_rate: object
    size: tuple[int, int]
    timestamps: list  # seconds, as fractions
    audio_packets: list[bytes]
    pictures: list[np.ndarray]


def write_video(
    path: Path,
    pictures: list[np.ndarray],
    frame_rate: int = 6,
    audio: bool = True,
    keyframe_interval: int | None = None,
) -> Path:
    """An H.264 video of the RGB `pictures`, with a tone as long as the video as AAC audio when `audio` is set,
    and a keyframe every `keyframe_interval` frames where that is given (else as the encoder chooses)."""
    height, width = pictures[0].shape[:2]
    with av.open(str(path), "w") as video:
        stream = video.add_stream("libx264", rate=frame_rate)
        stream.codec_context.width, stream.codec_context.height = width, height
        stream.codec_context.pix_fmt = "yuv420p"
        # Near-lossless, so that a frame read back is the picture within a few levels.
        stream.codec_context.options = {"crf": "1"}
        if keyframe_interval is not None:
            stream.codec_context.options = {
                "crf": "1",
                "g": str(keyframe_interval),
                "keyint_min": str(keyframe_interval),
                "sc_threshold": "0",
            }
        sound = None
        if audio:
            sound = video.add_stream("aac", rate=16000)
            sound.codec_context.layout = "mono"
        for rgb in pictures:
            video.mux(stream.encode(av.VideoFrame.from_ndarray(rgb, format="rgb24")))
        video.mux(stream.encode(None))
        if sound is not None:
            seconds = len(pictures) / frame_rate
            time = np.arange(int(16000 * seconds)) / 16000
            tone = av.AudioFrame.from_ndarray(
                (0.3 * np.sin(2 * np.pi * 440 * time)).astype(np.float32)[None], format="flt", layout="mono"
            )
            tone.sample_rate = 16000
            tone.pts = 0
            video.mux(sound.encode(tone))
            video.mux(sound.encode(None))
    return path


def joined_transport_streams(
    folder: Path, parts: list[list[np.ndarray]], frame_rate: int = 6, audio: bool = True, keyframe_interval: int = 3
):
    """An MPEG-TS file of `parts` (each a list of RGB pictures, written as write_video writes them) joined end to
    end, byte for byte, so that each part's timestamps start again; and the parts' own files."""
    files = [
        write_video(folder / f"part-{index}.ts", pictures, frame_rate, audio, keyframe_interval)
        for index, pictures in enumerate(parts)
    ]
    joined = folder / "joined.ts"
    joined.write_bytes(b"".join(part.read_bytes() for part in files))
    return joined, files


def video_facts(path: Path) -> VideoFacts:
    with av.open(str(path)) as video:
        stream = video.streams.video[0]
        frames = list(video.decode(stream))
        rate = stream.average_rate
        size = (stream.codec_context.width, stream.codec_context.height)
        time_base = stream.time_base
    with av.open(str(path)) as video:
        audio = (
            [bytes(packet) for packet in video.demux(*video.streams.audio) if packet.size]
            if video.streams.audio
            else []
        )
    # Timestamps in seconds, as containers may count them in different units.
    return VideoFacts(
        len(frames),
        rate,
        size,
        [frame.pts * time_base for frame in frames],
        audio,
        [frame.to_ndarray(format="rgb24") for frame in frames],
    )
