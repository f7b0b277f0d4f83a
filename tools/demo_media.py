"""The inputs the demo makes for itself: a video panning over a photograph, with sound; the identity latent;
the generated test swapper."""

from __future__ import annotations

import sys
from pathlib import Path

import av
import numpy as np
from PIL import Image

REPOSITORY = Path(__file__).resolve().parent.parent

LATENT_SIZE = 512
IDENTITY_SEED = 1927
# The generated test swapper fills each face's red channel with the latent's first value, so a bright
# value makes its work plain to see; the rest of the vector is random, scaled to unit length.
IDENTITY_FIRST_VALUE = 0.9

VIDEO_SIZE = (960, 540)
# Few frames a second: the CPU stand-ins take a while for each, and the pan is slow enough for them.
VIDEO_FRAME_RATE = 16
VIDEO_SECONDS = 3
AUDIO_SAMPLE_RATE = 44100
# A major chord, faded in and out: something to hear that shows the sound came through.
AUDIO_FREQUENCIES = (261.63, 329.63, 392.0)
AUDIO_FADE_SECONDS = 0.3


def identity_latent() -> np.ndarray:
    """The same unit vector of LATENT_SIZE values on every run, starting with IDENTITY_FIRST_VALUE."""
    rest = np.random.default_rng(IDENTITY_SEED).standard_normal(LATENT_SIZE - 1)
    rest *= np.sqrt(1.0 - IDENTITY_FIRST_VALUE**2) / np.linalg.norm(rest)
    return np.concatenate([[IDENTITY_FIRST_VALUE], rest]).astype(np.float32)


def test_swapper() -> bytes:
    """The generated swapper of the test suite, which tints each face red by the latent's first value."""
    # Imported only here: building the network needs the onnx package, which only the tests install.
    sys.path.insert(0, str(REPOSITORY / "tests"))
    from models import swapper_model

    return swapper_model()


def write_pan_and_zoom_video(photo_path: Path, video_path: Path) -> int:
    """A VIDEO_SECONDS video of `photo_path`: from the whole photograph in to its middle and across it, with
    a chord as its sound track (H.264 and AAC). Returns the number of frames."""
    photo = Image.open(photo_path).convert("RGB")
    frames = VIDEO_FRAME_RATE * VIDEO_SECONDS
    with av.open(str(video_path), "w") as video:
        picture = video.add_stream("libx264", rate=VIDEO_FRAME_RATE)
        picture.codec_context.width, picture.codec_context.height = VIDEO_SIZE
        picture.codec_context.pix_fmt = "yuv420p"
        sound = video.add_stream("aac", rate=AUDIO_SAMPLE_RATE)
        sound.codec_context.layout = "stereo"
        for index in range(frames):
            frame = av.VideoFrame.from_ndarray(np.asarray(_view(photo, index / (frames - 1))), format="rgb24")
            video.mux(picture.encode(frame))
        video.mux(picture.encode(None))
        chord = av.AudioFrame.from_ndarray(_chord(VIDEO_SECONDS), format="fltp", layout="stereo")
        chord.sample_rate = AUDIO_SAMPLE_RATE
        chord.pts = 0
        video.mux(sound.encode(chord))
        video.mux(sound.encode(None))
    return frames


def _view(photo: Image.Image, progress: float) -> Image.Image:
    """The part of `photo` seen at `progress` (0 to 1): the whole width at first, then zooming to 40% of it
    while sweeping from left to right, scaled to VIDEO_SIZE."""
    width, height = photo.size
    eased = progress * progress * (3.0 - 2.0 * progress)
    view_width = width * (1.0 - 0.6 * eased)
    view_height = min(height, view_width * VIDEO_SIZE[1] / VIDEO_SIZE[0])
    view_width = view_height * VIDEO_SIZE[0] / VIDEO_SIZE[1]
    centre_x = width / 2 + (progress - 0.5) * (width - view_width) * eased
    centre_y = height * (0.5 + 0.08 * eased)
    left = min(max(centre_x - view_width / 2, 0.0), width - view_width)
    top = min(max(centre_y - view_height / 2, 0.0), height - view_height)
    return photo.resize(VIDEO_SIZE, Image.Resampling.BILINEAR, box=(left, top, left + view_width, top + view_height))


def _chord(seconds: float) -> np.ndarray:
    """A chord of AUDIO_FREQUENCIES, faded in and out, as (2, samples) float32 in [-1, 1]."""
    time = np.arange(int(seconds * AUDIO_SAMPLE_RATE)) / AUDIO_SAMPLE_RATE
    tone = sum(np.sin(2 * np.pi * frequency * time) for frequency in AUDIO_FREQUENCIES) / len(AUDIO_FREQUENCIES)
    fade = np.clip(np.minimum(time, seconds - time) / AUDIO_FADE_SECONDS, 0.0, 1.0)
    return np.stack([0.3 * tone * fade] * 2).astype(np.float32)
