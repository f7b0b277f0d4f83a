"""The demo: the tessaro command finds the faces of the 1927 group photograph and of two portraits, then swaps every
face of the photograph and of a short video made from it; pictures of before and after go to out/."""

from __future__ import annotations

import argparse
import os
import shlex
import subprocess
import sys
import time
from pathlib import Path

import av
import numpy as np
from PIL import Image, ImageDraw, ImageFont

import demo_media

REPOSITORY = Path(__file__).resolve().parent.parent
TESTDATA = REPOSITORY.parent / "shared" / "testdata"
sys.path.insert(0, str(REPOSITORY / "testing"))

import gpu_libraries  # noqa: E402

CAPTION = "test swapper: tints each face red, no identity model shipped"
# zlib's fastest level: the pictures are large and only looked at.
PNG_COMPRESS_LEVEL = 1
VIDEO_FRAMES_SHOWN = 3


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="bash tools/demo.sh", description=__doc__)
    parser.add_argument(
        "--backend",
        choices=("onnx", "trt"),
        default="onnx",
        help="run the networks on ONNX Runtime or as TensorRT engines (built into OUT/engines on "
        "the first run, loaded on later ones)",
    )
    parser.add_argument("--out", type=Path, default=REPOSITORY / "out", help="where to write (default: out/)")
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> None:
    arguments = parse_arguments(argv)
    for name in ("scrfd.onnx", "group_1927.png", "portrait_gauss.png", "portrait_newton.png"):
        if not (TESTDATA / name).is_file():
            sys.exit(f"the demo reads {TESTDATA / name}, which is missing")
    standins = gpu_libraries.use_standins_where_needed()
    if standins:
        print(f"No usable GPU here: {' and '.join(standins)} run as the CPU stand-ins of testing/standins/.")
    environment = command_environment(standins)
    # TensorRT runs on a GPU, a stand-in one here; ONNX Runtime runs on the CPU where there is no GPU.
    device = "cpu" if "cupy" in standins and arguments.backend == "onnx" else "cuda:0"
    out = arguments.out.resolve()
    common = ["--backend", arguments.backend, "--device", device, "--engine-dir", relative(out / "engines")]

    (out / "demo_inputs").mkdir(parents=True, exist_ok=True)
    swapper, latent, video = write_inputs(out / "demo_inputs")
    environment["TESSARO_DETECTOR"] = relative(TESTDATA / "scrfd.onnx")
    environment["TESSARO_SWAPPER"] = relative(swapper)
    print(
        f"$ export TESSARO_DETECTOR={environment['TESSARO_DETECTOR']} TESSARO_SWAPPER={environment['TESSARO_SWAPPER']}"
    )

    photos = [TESTDATA / name for name in ("group_1927.png", "portrait_gauss.png", "portrait_newton.png")]
    run(["detect", *map(relative, photos), "--out", relative(out / "detect"), *common], environment)

    swapped_photo = out / "group_1927_swapped.png"
    run(
        ["swap", relative(photos[0]), "--out", relative(swapped_photo), "--latent", relative(latent), *common],
        environment,
    )
    write_picture(
        out / "swap_before_after.png",
        captioned(
            side_by_side(np.asarray(Image.open(photos[0]).convert("RGB")), np.asarray(Image.open(swapped_photo)))
        ),
    )

    swapped_video = out / "group_pan_zoom_swapped.mp4"
    run(["swap", relative(video), "--out", relative(swapped_video), "--latent", relative(latent), *common], environment)
    write_picture(
        out / "video_before_after.png",
        captioned(
            np.concatenate(
                [side_by_side(before, after) for before, after in zip(frames_shown(video), frames_shown(swapped_video))]
            )
        ),
    )

    print(
        f"Written to {relative(out)}/: detect/ (the faces of each photograph as JSON and drawn), "
        "swap_before_after.png, group_pan_zoom_swapped.mp4 (with its sound) and video_before_after.png."
    )


def write_inputs(folder: Path) -> tuple[Path, Path, Path]:
    """The generated test swapper, the identity latent and the pan-and-zoom video (made once) in `folder`."""
    swapper, latent, video = folder / "test_swapper.onnx", folder / "identity.npy", folder / "group_pan_zoom.mp4"
    swapper.write_bytes(demo_media.test_swapper())
    np.save(latent, demo_media.identity_latent())
    if not video.is_file():
        partial = video.with_name(f".{video.stem}.partial{video.suffix}")
        frames = demo_media.write_pan_and_zoom_video(TESTDATA / "group_1927.png", partial)
        os.replace(partial, video)
        print(f"Made {relative(video)}: {frames} frames panning over the photograph, with a chord as sound.")
    return swapper, latent, video


def command_environment(standins: list[str]) -> dict[str, str]:
    environment = dict(os.environ)
    if standins:
        environment["PYTHONPATH"] = os.pathsep.join(
            filter(None, [str(gpu_libraries.STANDINS), environment.get("PYTHONPATH")])
        )
    return environment


def run(arguments: list[str], environment: dict[str, str]) -> None:
    """Runs the tessaro command beside this interpreter, showing the command line first; stops the demo if it fails."""
    print(f"$ tessaro {shlex.join(arguments)}", flush=True)
    start = time.perf_counter()
    finished = subprocess.run(
        [str(Path(sys.executable).parent / "tessaro"), *arguments], cwd=REPOSITORY, env=environment, check=False
    )
    if finished.returncode != 0:
        sys.exit(f"the demo stops: tessaro {arguments[0]} failed with exit status {finished.returncode}")
    print(f"  ({time.perf_counter() - start:.1f} s)")


def frames_shown(video: Path) -> list[np.ndarray]:
    """VIDEO_FRAMES_SHOWN frames from the start to the end of `video`, as RGB arrays."""
    with av.open(str(video)) as container:
        frames = [frame.to_ndarray(format="rgb24") for frame in container.decode(video=0)]
    return [frames[round(index)] for index in np.linspace(0, len(frames) - 1, VIDEO_FRAMES_SHOWN)]


def side_by_side(before: np.ndarray, after: np.ndarray) -> np.ndarray:
    """The two RGB pictures side by side, with a white gap between them and below them."""
    height, width = before.shape[:2]
    gap = max(4, width // 100)
    canvas = np.full((height + gap, 2 * width + gap, 3), 255, dtype=np.uint8)
    canvas[:height, :width] = before
    canvas[:height, width + gap :] = after
    return canvas


def captioned(picture: np.ndarray) -> Image.Image:
    """`picture` above a white band that says what the test swapper does."""
    width = picture.shape[1]
    font = ImageFont.load_default(size=max(14, width // 60))
    band = round(font.size * 2.2)
    canvas = Image.new("RGB", (width, picture.shape[0] + band), "white")
    canvas.paste(Image.fromarray(picture), (0, 0))
    ImageDraw.Draw(canvas).text((width / 2, picture.shape[0] + band / 2), CAPTION, fill="black", font=font, anchor="mm")
    return canvas


def write_picture(path: Path, picture: Image.Image) -> None:
    picture.save(path, compress_level=PNG_COMPRESS_LEVEL)


def relative(path: Path) -> str:
    """`path` as the demo's commands name it: relative to the repository, where they run, when it is in the
    repository or beside it."""
    path = Path(os.path.abspath(path))
    return os.path.relpath(path, REPOSITORY) if path.is_relative_to(REPOSITORY.parent) else str(path)


if __name__ == "__main__":
    main()
