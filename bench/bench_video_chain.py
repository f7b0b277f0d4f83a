"""Benchmark: the video chain with the face work stubbed (each frame handed back as it came), on a 1080p video:
its frames per second, and its time against its slowest stage alone (decoding with the conversion to images,
or the conversion back with the encoding), which is close to 1 where the stages overlap."""

from __future__ import annotations

import tempfile
import time
from pathlib import Path

from figures import Row, Settings, figure, print_program_figure
from timing import TESTDATA

import av
import numpy as np
from PIL import Image

from tessaro.media.video import from_image, rewrite_video, to_image

TITLE = "the video chain, the face work stubbed, 1920x1080, 48 frames: frames per second and its slowest stage"
FRAMES = 48
SIZE = (1920, 1080)
BATCH_FRAMES = 8


def write_video(path: Path) -> None:
    """The group photograph panned across, encoded as a usual 1080p H.264 video."""
    photo = Image.open(TESTDATA / "group_1927.png").convert("RGB")
    with av.open(str(path), "w") as container:
        stream = container.add_stream("libx264", rate=24)
        stream.codec_context.width, stream.codec_context.height = SIZE
        stream.codec_context.pix_fmt = "yuv420p"
        for index in range(FRAMES):
            box = (index * 10, index * 5, index * 10 + 2400, index * 5 + 1350)
            image = np.asarray(photo.crop(box).resize(SIZE))
            container.mux(stream.encode(av.VideoFrame.from_ndarray(image, format="rgb24").reformat(format="yuv420p")))
        container.mux(stream.encode(None))


def decoding_seconds(video: Path) -> float:
    start = time.perf_counter()
    with av.open(str(video)) as container:
        container.streams.video[0].codec_context.thread_type = "AUTO"
        for frame in container.decode(video=0):
            to_image(frame)
    return time.perf_counter() - start


def encoding_seconds(video: Path, target: Path) -> float:
    """The conversion back and the encoding of every frame, in the command's pixel format and quality."""
    with av.open(str(video)) as container:
        frames = [(frame, to_image(frame)) for frame in container.decode(video=0)]
    start = time.perf_counter()
    with av.open(str(target), "w") as output:
        stream = output.add_stream("libx264", rate=24)
        stream.codec_context.width, stream.codec_context.height = frames[0][0].width, frames[0][0].height
        stream.codec_context.pix_fmt = "yuv420p"
        stream.codec_context.options = {"crf": "18"}
        for original, image in frames:
            frame = from_image(image, "yuv420p", original)
            frame.pts = original.pts
            output.mux(stream.encode(frame))
        output.mux(stream.encode(None))
    return time.perf_counter() - start


def measure(settings: Settings) -> list[Row]:
    with tempfile.TemporaryDirectory(prefix="tessaro-bench-") as folder:
        folder = Path(folder)
        video = folder / "in.mp4"
        write_video(video)
        chain, decoding, encoding = [], [], []
        for _ in range(settings.runs):
            start = time.perf_counter()
            rewrite_video(video, folder / "out.mp4", lambda images: images, BATCH_FRAMES)
            chain.append(time.perf_counter() - start)
            decoding.append(decoding_seconds(video))
            encoding.append(encoding_seconds(video, folder / "encoded.mp4"))
    whole, decode, encode = min(chain), min(decoding), min(encoding)
    slowest = max(decode, encode)
    return [
        Row(
            "the chain / its slowest stage alone",
            whole / slowest,
            f"{FRAMES / whole:.1f} frames/s for the chain; decoding and conversion {FRAMES / decode:.1f} frames/s, "
            f"conversion and encoding {FRAMES / encode:.1f} frames/s; the stages added up would give "
            f"{FRAMES / (decode + encode):.1f} frames/s (best of {settings.runs} runs each)",
            values={"chain_seconds": whole, "decode_seconds": decode, "encode_seconds": encode},
            whole_over_part=True,
        )
    ]


@figure(TITLE, order=79)
def video_chain(settings: Settings) -> list[Row]:
    if not (TESTDATA / "group_1927.png").is_file():
        return [Row("the video chain", None, f"skipped: no test data at {TESTDATA}")]
    return measure(settings)


def main() -> None:
    print_program_figure(__doc__, TITLE, measure, runs=3, runs_help="timed passes over the video")


if __name__ == "__main__":
    main()
