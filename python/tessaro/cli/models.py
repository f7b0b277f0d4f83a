"""Building the detector and the swapper the command line names, on its back end, with their engines cached."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from pathlib import Path
from typing import TypeVar

from tessaro import backends
from tessaro.media.errors import describe

from .errors import CommandError

Built = TypeVar("Built")


def open_detector(arguments: argparse.Namespace):
    return built_from(
        arguments.detector,
        "face detector",
        lambda: backends.open_detector(
            arguments.detector, backend=arguments.backend, device=arguments.device, engine_dir=arguments.engine_dir
        ),
    )


def open_swapper(arguments: argparse.Namespace):
    return built_from(
        arguments.swapper,
        "face swap model",
        lambda: backends.open_swapper(
            arguments.swapper, backend=arguments.backend, device=arguments.device, engine_dir=arguments.engine_dir
        ),
    )


def open_encoder(arguments: argparse.Namespace):
    """The identity encoder of --encoder: ONNX Runtime on --device, whatever the back end."""
    from tessaro.faces import IdentityEncoder

    return built_from(
        arguments.encoder, "identity encoder", lambda: IdentityEncoder(str(arguments.encoder), device=arguments.device)
    )


def built_from(model: Path, role: str, build: Callable[[], Built]) -> Built:
    """What `build` makes of the file `model`; CommandError, naming the file and its `role`, when it cannot."""
    if not model.exists():
        raise CommandError(f"no such file: {model} (the {role})")
    if not model.is_file():
        raise CommandError(f"{model} is not a file (the {role})")
    try:
        return build()
    except Exception as error:
        # ONNX Runtime and TensorRT say what they could not make of the file; the traceback would add nothing.
        raise CommandError(f"cannot use {model} as the {role}: {describe(error)}") from None
