"""Building the detector and the swapper the command line names, on its back end, with their engines cached."""

from __future__ import annotations

import argparse
from pathlib import Path

from ..engine_cache import EngineCache
from .errors import CommandError
from .images import describe


def open_detector(arguments: argparse.Namespace):
    from tessaro.detection import OnnxDetector, TrtDetector

    return _open(OnnxDetector, TrtDetector, arguments.detector, "face detector", arguments)


def open_swapper(arguments: argparse.Namespace):
    from tessaro.swap import OnnxSwapper, TrtSwapper

    return _open(OnnxSwapper, TrtSwapper, arguments.swapper, "face swap model", arguments)


def open_encoder(arguments: argparse.Namespace):
    """The identity encoder of --encoder: ONNX Runtime on --device, whatever the back end."""
    from tessaro.faces import IdentityEncoder

    _check_model_file(arguments.encoder, "identity encoder")
    try:
        return IdentityEncoder(str(arguments.encoder), device=arguments.device)
    except OSError as error:
        raise CommandError(f"cannot use {arguments.encoder} as the identity encoder: {describe(error)}") from None
    except Exception as error:
        raise CommandError(f"cannot use {arguments.encoder} as the identity encoder: {error}") from None


def _open(onnx_class, trt_class, model: Path, role: str, arguments: argparse.Namespace):
    _check_model_file(model, role)
    try:
        if arguments.backend == "onnx":
            return onnx_class(model_path=str(model), device=arguments.device)
        cached = EngineCache(arguments.engine_dir).model_path(model, arguments.device)
        return trt_class(model_path=str(cached), device=arguments.device)
    except OSError as error:
        raise CommandError(f"cannot use {model} as the {role}: {describe(error)}") from None
    except Exception as error:
        # ONNX Runtime and TensorRT say what they could not make of the file; the traceback would add nothing.
        raise CommandError(f"cannot use {model} as the {role}: {error}") from None


def _check_model_file(model: Path, role: str) -> None:
    if not model.exists():
        raise CommandError(f"no such file: {model} (the {role})")
    if not model.is_file():
        raise CommandError(f"{model} is not a file (the {role})")
