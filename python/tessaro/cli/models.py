"""Building the detector and the swapper the command line names, on its back end, with their engines cached."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from pathlib import Path

from ..engine_cache import EngineCache
from .errors import CommandError, describe


def open_detector(arguments: argparse.Namespace):
    from tessaro.detection import OnnxDetector, TrtDetector

    return _open(OnnxDetector, TrtDetector, arguments.detector, "face detector", arguments)


def open_swapper(arguments: argparse.Namespace):
    from tessaro.swap import OnnxSwapper, TrtSwapper

    return _open(OnnxSwapper, TrtSwapper, arguments.swapper, "face swap model", arguments)


def open_encoder(arguments: argparse.Namespace):
    """The identity encoder of --encoder: ONNX Runtime on --device, whatever the back end."""
    from tessaro.faces import IdentityEncoder

    return built_from(
        arguments.encoder, "identity encoder", lambda: IdentityEncoder(str(arguments.encoder), device=arguments.device)
    )


def _open(onnx_class, trt_class, model: Path, role: str, arguments: argparse.Namespace):
    if arguments.backend == "onnx":
        return built_from(model, role, lambda: onnx_class(model_path=str(model), device=arguments.device))
    return built_from(
        model,
        role,
        lambda: trt_class(
            model_path=str(EngineCache(arguments.engine_dir).model_path(model, arguments.device)),
            device=arguments.device,
        ),
    )


def built_from(model: Path, role: str, build: Callable[[], object]):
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
