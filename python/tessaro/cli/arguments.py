"""The command line: the subcommands ``detect`` and ``swap``, their options and the defaults they take."""

from __future__ import annotations

import argparse
import importlib.metadata
import os
import re
from pathlib import Path
from typing import NoReturn

from ..backends import BACKENDS
from ..engine_cache import default_engine_dir
from .errors import EXIT_USAGE, CommandError

# No model ships with tessaro and none can be downloaded: the models come from these variables when their
# options are not given.
DETECTOR_VARIABLE = "TESSARO_DETECTOR"
SWAPPER_VARIABLE = "TESSARO_SWAPPER"
ENCODER_VARIABLE = "TESSARO_ENCODER"

# Ray's own address for a new instance of this machine's own.
LOCAL_RAY = "local"
DEFAULT_SEGMENT_SECONDS = 10.0
_DEVICE = re.compile(r"cpu|cuda(:\d+)?")
DEFAULT_BATCH_FRAMES = 8
# tessaro.media's limit, named here so that parsing imports no library.
DEFAULT_MAX_MEGAPIXELS = 100
# tessaro.faces's tilings, named here so that parsing imports no library.
TILINGS = ("auto", "off")

DESCRIPTION = "Find faces in images, and put one identity on every face of a photo, a folder of photos or a video."
DETECT_DESCRIPTION = (
    "Find the faces of each image: writes NAME.faces.json (box, five landmarks and score of "
    "each face, in image pixels) and NAME.faces.png (the image with the faces drawn) per image."
)
SWAP_DESCRIPTION = (
    "Put the identity of a latent (a .npy file of 512 values, or the face of a photo read by an "
    "identity encoder) on every face found. INPUT is an image (OUT an image), a folder of images "
    "(OUT a folder: the names are kept) or a video (OUT a video with the same frames, frame rate, "
    "size and audio)."
)
MODELS_EPILOG = (
    f"Models: --detector defaults to ${DETECTOR_VARIABLE}, --swapper to ${SWAPPER_VARIABLE} and "
    f"--encoder to ${ENCODER_VARIABLE}. With --backend trt each model's TensorRT engine is built once "
    "into --engine-dir and loaded from there afterwards. A model may also be named on the Hugging Face hub as "
    "hf:OWNER/REPO/PATH[@REVISION]: it is downloaded once into the hub's cache (needs tessaro[hub])."
)


class _Parser(argparse.ArgumentParser):
    """Reports a wrong command line as the command reports every error: one line, no usage block."""

    def error(self, message: str) -> NoReturn:
        raise CommandError(f"{message} (see {self.prog} --help)", EXIT_USAGE)


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    arguments = _parser().parse_args(argv)
    _check_models(arguments)
    return arguments


def _parser() -> _Parser:
    parser = _Parser(prog="tessaro", description=DESCRIPTION, epilog=MODELS_EPILOG)
    parser.add_argument("--version", action="version", version=f"tessaro {importlib.metadata.version('tessaro')}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="{detect,swap}")

    detect = commands.add_parser(
        "detect", help="find the faces of images", description=DETECT_DESCRIPTION, epilog=MODELS_EPILOG
    )
    detect.add_argument("inputs", nargs="+", type=Path, metavar="INPUT", help="an image, or a folder of images")
    detect.add_argument(
        "--out",
        type=Path,
        default=Path("."),
        metavar="DIR",
        help="folder for the results (default: the current folder)",
    )
    _add_common_options(detect)

    swap = commands.add_parser(
        "swap",
        help="swap the identity of every face of a photo, folder or video",
        description=SWAP_DESCRIPTION,
        epilog=MODELS_EPILOG,
    )
    swap.add_argument("input", type=Path, metavar="INPUT", help="an image, a folder of images or a video")
    swap.add_argument(
        "--out",
        type=Path,
        required=True,
        metavar="OUT",
        help="the image, folder or video to write; never the input itself",
    )
    identity = swap.add_mutually_exclusive_group(required=True)
    identity.add_argument("--latent", type=Path, metavar="L.npy", help="the identity: a .npy file of 512 values")
    identity.add_argument(
        "--source",
        type=Path,
        metavar="FACE_IMAGE",
        help="the identity: the most confident face of this photo, read by --encoder",
    )
    swap.add_argument(
        "--encoder",
        type=Path,
        default=_from_environment(ENCODER_VARIABLE),
        metavar="E.onnx",
        help=f"identity encoder for --source (default: ${ENCODER_VARIABLE})",
    )
    swap.add_argument(
        "--swapper",
        type=Path,
        default=_from_environment(SWAPPER_VARIABLE),
        metavar="M",
        help=f"face swap model, ONNX, or with --backend trt also an engine (default: ${SWAPPER_VARIABLE})",
    )
    swap.add_argument(
        "--batch-frames",
        type=_positive_integer,
        default=DEFAULT_BATCH_FRAMES,
        metavar="N",
        help=f"video frames swapped together, their faces in one network pass (default: {DEFAULT_BATCH_FRAMES})",
    )
    _add_common_options(swap)
    _add_cluster_options(swap)
    return parser


def _add_cluster_options(swap: argparse.ArgumentParser) -> None:
    cluster = swap.add_argument_group("on a Ray cluster (needs tessaro[distributed])")
    cluster.add_argument(
        "--ray",
        nargs="?",
        const=LOCAL_RAY,
        default=None,
        metavar="ADDRESS",
        help="swap on the Ray cluster at ADDRESS (as ray.init takes it: auto, HOST:PORT or "
        "ray://HOST:PORT), or without ADDRESS on a Ray instance of this machine's own; "
        "inputs, models and outputs must be at the same paths on every machine",
    )
    cluster.add_argument(
        "--workers",
        type=_positive_integer,
        default=None,
        metavar="N",
        help="swap workers, each with the models loaded (default: one per GPU of the cluster; on machines "
        "without GPUs, one per core less two for reading and writing files)",
    )
    cluster.add_argument(
        "--segment-seconds",
        type=_positive_seconds,
        default=None,
        metavar="S",
        help="a video is cut at keyframes into segments of about S seconds, swapped side by "
        f"side (default: {DEFAULT_SEGMENT_SECONDS:g})",
    )


def _add_common_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--detector",
        type=Path,
        default=_from_environment(DETECTOR_VARIABLE),
        metavar="M",
        help=f"face detector, ONNX, or with --backend trt also an engine (default: ${DETECTOR_VARIABLE})",
    )
    parser.add_argument(
        "--threshold",
        type=_score,
        default=0.5,
        metavar="T",
        help="lowest score of a face, above 0 and at most 1 (default: 0.5)",
    )
    parser.add_argument(
        "--max-megapixels",
        dest="max_pixels",
        type=_positive_megapixels,
        # In pixels, as the option's value becomes.
        default=DEFAULT_MAX_MEGAPIXELS * 1_000_000,
        metavar="MP",
        help=f"the largest image read, in millions of pixels (default: {DEFAULT_MAX_MEGAPIXELS})",
    )
    parser.add_argument(
        "--tiling",
        choices=TILINGS,
        default=None,
        help="auto: also look for the small faces of a large image in overlapping tiles; off: one detector "
        "pass a frame (default: auto for photos, off for videos)",
    )
    parser.add_argument(
        "--backend",
        choices=BACKENDS,
        default="onnx",
        help="run the networks on ONNX Runtime or as TensorRT engines (default: onnx)",
    )
    parser.add_argument(
        "--device",
        type=_device,
        default="cuda:0",
        metavar="cuda:N|cpu",
        help="where ONNX Runtime runs the networks: a GPU or the CPU (default: cuda:0); the images "
        "stay on the GPU, and TensorRT always runs there",
    )
    parser.add_argument(
        "--engine-dir",
        type=Path,
        default=default_engine_dir(),
        metavar="DIR",
        help="where --backend trt keeps the engines it builds (default: %(default)s)",
    )
    parser.add_argument(
        "--quiet",
        "-q",
        action="store_true",
        help="print only warnings and errors: no progress bar",
    )
    parser.add_argument(
        "--verbose",
        "-v",
        action="store_true",
        help="show what the models print: their set-up and their lines on every frame",
    )


def _check_models(arguments: argparse.Namespace) -> None:
    if arguments.detector is None:
        raise CommandError(f"no face detector given: pass --detector MODEL.onnx or set {DETECTOR_VARIABLE}", EXIT_USAGE)
    if arguments.command != "swap":
        return
    if arguments.ray is None:
        given = [
            option
            for option, value in (("--workers", arguments.workers), ("--segment-seconds", arguments.segment_seconds))
            if value is not None
        ]
        if given:
            verb = "goes" if len(given) == 1 else "go"
            raise CommandError(f"{' and '.join(given)} only {verb} with --ray (see tessaro swap --help)", EXIT_USAGE)
    if arguments.swapper is None:
        raise CommandError(f"no face swap model given: pass --swapper MODEL.onnx or set {SWAPPER_VARIABLE}", EXIT_USAGE)
    if arguments.source is not None and arguments.encoder is None:
        raise CommandError(
            f"--source needs an identity encoder: pass --encoder MODEL.onnx or set {ENCODER_VARIABLE}", EXIT_USAGE
        )
    if arguments.backend == "trt" and arguments.device == "cpu":
        raise CommandError("--backend trt runs on a GPU: give --device cuda or cuda:N", EXIT_USAGE)


def _from_environment(variable: str) -> Path | None:
    value = os.environ.get(variable)
    return Path(value) if value else None


def _device(text: str) -> str:
    if _DEVICE.fullmatch(text) is None:
        raise argparse.ArgumentTypeError(f"{text!r} is not a device: use cuda, cuda:N or cpu")
    return text


def _score(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    # 0 would take every anchor of the network for a face.
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text} is not above 0 and at most 1")
    return value


def _positive_megapixels(text: str) -> int:
    """Megapixels as the pixels they are."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0.0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of megapixels")
    return round(value * 1_000_000)


def _positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0.0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return value


def _positive_integer(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not at least 1")
    return value


def tiling_for(arguments: argparse.Namespace, video: bool) -> str:
    """The tiling of --tiling, or by default "auto" for photos and "off" for a video's frames."""
    if arguments.tiling is not None:
        return arguments.tiling
    return "off" if video else "auto"
