"""Building the detector and the swapper the command line names, on its back end, with their engines cached."""

from __future__ import annotations

import argparse
import functools
from collections.abc import Callable
from pathlib import Path
from typing import TypeVar

from tessaro import backends, model_kinds
from tessaro.base import device_ordinal
from tessaro.engine_cache import ENGINE_SUFFIX, EngineCache
from tessaro.hub import HubError, is_hub_reference, model_file
from tessaro.media.errors import describe

from .errors import CommandError

Built = TypeVar("Built")

# What each model of the command must be, by its role.
_KIND_PROBLEMS: dict[str, Callable[[Path], str | None]] = {
    # Aligning a face takes its five landmarks.
    "face detector": functools.partial(model_kinds.detector_problem, needs_landmarks=True),
    "face swap model": model_kinds.swapper_problem,
    "identity encoder": model_kinds.encoder_problem,
}


@functools.cache
def local_model(model: Path, role: str) -> Path:
    """The file of --detector, --swapper or --encoder: a hub reference downloaded, or found in the hub's cache
    (once a process); CommandError, naming its `role`, when it cannot be had."""
    if not is_hub_reference(model):
        return model
    try:
        # The command's line says once what huggingface_hub would log at each retry of an unreachable hub.
        return model_file(model, quiet=True)
    except HubError as error:
        raise CommandError(f"{error} (the {role})") from None


def check_device(arguments: argparse.Namespace, encoder: bool = False) -> None:
    """--device names a GPU that is there, with ONNX Runtime's CUDA provider where ONNX Runtime is to run on it (the
    ONNX back end, and the identity encoder with `encoder`); CommandError otherwise. Without the check, ONNX Runtime
    would warn twice and run on the CPU."""
    if "cuda" not in arguments.device:
        return
    import cupy as cp

    ordinal = device_ordinal(arguments.device)
    try:
        count = cp.cuda.runtime.getDeviceCount()
    except Exception as error:
        raise CommandError(f"--device {arguments.device}: no CUDA device can be used here: {describe(error)}") from None
    if int(ordinal) >= count:
        there = f"cuda:0 to cuda:{count - 1}" if count > 1 else "cuda:0" if count else "none"
        raise CommandError(f"--device {arguments.device}: there is no CUDA device {ordinal} here ({there})")
    if arguments.backend == "onnx" or encoder:
        import onnxruntime

        if "CUDAExecutionProvider" not in onnxruntime.get_available_providers():
            raise CommandError(
                f"--device {arguments.device}: this ONNX Runtime has no CUDA provider (its CPU build is installed): "
                "install tessaro's GPU extra (pip install 'tessaro[cuda12]', or 'tessaro[cuda13]' for CUDA 13), "
                "or give --device cpu"
            )


def check_models(arguments: argparse.Namespace, encoder: bool) -> None:
    """Each model the swap will open (the encoder too, with `encoder`) had and of its kind, before any is built:
    a wrong one is told before the others take their time to load."""
    roles = [("face detector", arguments.detector), ("face swap model", arguments.swapper)]
    if encoder:
        roles.append(("identity encoder", arguments.encoder))
    for role, model in roles:
        built_from(local_model(model, role), role, lambda: None, shown=model)


def open_detector(arguments: argparse.Namespace):
    detector = _in_engine_cache(local_model(arguments.detector, "face detector"), "face detector", arguments)
    return built_from(
        detector,
        "face detector",
        lambda: backends.open_detector(
            detector, backend=arguments.backend, device=arguments.device, engine_dir=arguments.engine_dir
        ),
        shown=arguments.detector,
    )


def open_swapper(arguments: argparse.Namespace):
    swapper = _in_engine_cache(local_model(arguments.swapper, "face swap model"), "face swap model", arguments)
    return built_from(
        swapper,
        "face swap model",
        lambda: backends.open_swapper(
            swapper, backend=arguments.backend, device=arguments.device, engine_dir=arguments.engine_dir
        ),
        shown=arguments.swapper,
    )


def open_encoder(arguments: argparse.Namespace):
    """The identity encoder of --encoder: ONNX Runtime on --device, whatever the back end."""
    from tessaro.faces import IdentityEncoder

    encoder = local_model(arguments.encoder, "identity encoder")
    return built_from(
        encoder,
        "identity encoder",
        lambda: IdentityEncoder(str(encoder), device=arguments.device),
        shown=arguments.encoder,
    )


def _in_engine_cache(model: Path, role: str, arguments: argparse.Namespace) -> Path:
    """`model` as the TensorRT back end takes it, its copy in the engine cache of --engine-dir (the ONNX Runtime
    back end takes it as it is); CommandError, naming the cache, where the copy cannot be written there."""
    if arguments.backend != "trt" or not model.is_file():
        return model
    try:
        return EngineCache(arguments.engine_dir).model_path(model, arguments.device)
    except OSError as error:
        raise CommandError(
            f"cannot keep the {role}'s TensorRT engine in --engine-dir {arguments.engine_dir}: {describe(error)}"
        ) from None


def built_from(model: Path, role: str, build: Callable[[], Built], shown: Path | None = None) -> Built:
    """What `build` makes of the file `model`; CommandError, naming the file (as `shown`, where the user named it
    otherwise) and its `role`, when it cannot, or when the ONNX model is of another kind than `role` asks (an
    engine file is not looked into)."""
    shown = shown or model
    if not model.exists():
        raise CommandError(f"no such file: {model} (the {role})")
    if not model.is_file():
        raise CommandError(f"{model} is not a file (the {role})")
    try:
        status = model.stat()
        found = _kind_problem(model, (status.st_size, status.st_mtime_ns), role)
        if found:
            raise CommandError(f"cannot use {shown} as the {role}: {found}")
        return build()
    except CommandError:
        raise
    except Exception as error:
        # ONNX Runtime and TensorRT say what they could not make of the file; the traceback would add nothing.
        raise CommandError(f"cannot use {shown} as the {role}: {describe(error)}") from None


@functools.cache
def _kind_problem(model: Path, version: tuple[int, int], role: str) -> str | None:
    """What keeps the ONNX model `model` from serving as the `role`, None where nothing: read once a process for
    each `version` (size and time) of the file."""
    if role not in _KIND_PROBLEMS or model.suffix.lower() == ENGINE_SUFFIX:
        return None
    return _KIND_PROBLEMS[role](model)


def on_device_of(model):
    """The GPU that `model` (a detector, a swapper) was made on, to make current with `with`: its device work and
    the arrays it takes must be there, whichever device is current otherwise."""
    import cupy as cp

    return cp.cuda.Device(int(getattr(model, "device_id", 0) or 0))
