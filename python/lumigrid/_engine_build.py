"""Building a TensorRT engine file from an ONNX model, for one input shape, with TensorRT's own builder."""

from __future__ import annotations

import operator
import os
import threading
import time

from ._tensorrt_log import shared_logger

PRECISIONS = ("tf32", "fp32")

# TensorRT builders running at once in one process have crashed; separate processes may build at once.
_build_lock = threading.Lock()


def onnx_to_trt_fixed_shape(onnx_path, engine_path, shape, precision="tf32", *, max_batch=16, rebuild=False) -> None:
    """Builds the ONNX model at `onnx_path` into a TensorRT engine for the input shape `shape`
    (batch, channels, height, width) and writes it to `engine_path`.

    The image input (the input with four dimensions, or the first) takes `shape`; where the model leaves
    its batch dimension open, the engine takes batches of 1 to `max(max_batch, shape[0])`. Every other
    input takes the same batches and its other dimensions from the model. `precision` is "tf32"
    (TensorRT's default) or "fp32" (TF32 off). The file is written whole or not at all.

    Builders of one engine path take turns, across threads and processes. Once its turn comes, a builder
    builds only where there is still no engine (the caller found none, or it would not have asked), so one that
    finds the engine written by another meanwhile returns without building; `rebuild` builds over an engine
    that is there. A folder the engine cannot be written
    to fails before the build, with an `OSError` naming the engine and its folder. The temporary files
    of builds that died are removed.
    """
    if precision not in PRECISIONS:
        raise ValueError(
            f"precision must be one of {', '.join(map(repr, PRECISIONS))}, not {precision!r} "
            "(TensorRT 11 takes half precision from the model's own types: build an FP16 engine "
            "from an FP16 model)"
        )
    shape = _four_dimensions(shape)
    max_batch = operator.index(max_batch)
    if max_batch < 1:
        raise ValueError(f"max_batch must be at least 1, not {max_batch}")
    onnx_path, engine_path = os.fspath(onnx_path), os.fspath(engine_path)
    with open(onnx_path, "rb") as file:
        model = file.read()

    import tensorrt as trt

    # The engine's lock takes fcntl, which only POSIX systems have: lumigrid itself imports everywhere.
    from ._engine_file import TemporaryEngine, file_identity, one_builder_at_a_time, remove_dead_builds

    with one_builder_at_a_time(engine_path, _once(f"Waiting for another build of the TensorRT engine {engine_path}")):
        if not rebuild and file_identity(engine_path) is not None:
            print(
                f"TensorRT engine {engine_path} was written by another build while this one waited: "
                "not building it again",
                flush=True,
            )
            return
        for path in remove_dead_builds(engine_path):
            print(f"Removed {path}, left by a TensorRT engine build that did not finish", flush=True)
        # The engine holds the model's weights: it takes about the model's size on the disk, or more.
        temporary = TemporaryEngine(engine_path, len(model))
        try:
            with _build_lock:
                print(
                    f"Building a TensorRT engine from {onnx_path} for input shape {shape}, precision {precision}: "
                    "this can take a few minutes",
                    flush=True,
                )
                started = time.monotonic()
                engine = _build(trt, onnx_path, model, shape, precision, max_batch)
            size = temporary.commit(engine)
        except BaseException:
            temporary.discard()
            raise
    print(
        f"TensorRT engine written to {engine_path} ({size / 1e6:.1f} MB) in {time.monotonic() - started:.1f} s",
        flush=True,
    )


def _once(line: str):
    """A callable that prints `line` the first time it is called."""
    printed: list[bool] = []

    def print_once() -> None:
        if not printed:
            printed.append(True)
            print(line, flush=True)

    return print_once


def _four_dimensions(shape) -> tuple[int, ...]:
    dimensions = tuple(operator.index(value) for value in shape)
    if len(dimensions) != 4 or min(dimensions) < 1:
        raise ValueError(f"shape must be four positive sizes (batch, channels, height, width), not {shape!r}")
    return dimensions


def _build(trt, onnx_path: str, model: bytes, shape: tuple[int, ...], precision: str, max_batch: int):
    logger = shared_logger(trt)
    builder = trt.Builder(logger)
    # Networks are always explicit-batch: 10.x ignores the flag that 11.x no longer has.
    network = builder.create_network(0)
    parser = trt.OnnxParser(network, logger)
    if not parser.parse(model, onnx_path):
        errors = [_parser_error_text(parser.get_error(index)) for index in range(parser.num_errors)]
        raise RuntimeError(f"TensorRT cannot parse the ONNX model {onnx_path}: {'; '.join(errors) or 'no error given'}")

    config = builder.create_builder_config()
    if precision == "fp32":
        config.clear_flag(trt.BuilderFlag.TF32)
    else:
        config.set_flag(trt.BuilderFlag.TF32)
    profile = builder.create_optimization_profile()
    for name, low, optimum, high in _profile_shapes(network, shape, max_batch):
        profile.set_shape(name, low, optimum, high)
    logged_before = logger.count
    if config.add_optimization_profile(profile) < 0:
        raise RuntimeError(f"TensorRT refused the input shapes for {onnx_path}: {logger.describe_since(logged_before)}")
    if hasattr(trt, "IProgressMonitor"):
        config.progress_monitor = _progress_monitor(trt)

    logged_before = logger.count
    engine = builder.build_serialized_network(network, config)
    if engine is None:
        raise RuntimeError(
            f"TensorRT could not build an engine from {onnx_path}: {logger.describe_since(logged_before)}"
        )
    return engine


def _parser_error_text(error) -> str:
    node = error.node_name()
    return f"{error.desc()} (node {node})" if node else error.desc()


def _profile_shapes(network, shape: tuple[int, ...], max_batch: int):
    """(input name, min, opt, max) for every network input."""
    inputs = [network.get_input(index) for index in range(network.num_inputs)]
    if not inputs:
        return []
    image = next((tensor for tensor in inputs if len(tensor.shape) == 4), inputs[0])
    model_shape = list(image.shape)
    if len(model_shape) != len(shape) or any(
        size >= 0 and size != wanted for size, wanted in zip(model_shape, shape, strict=True)
    ):
        raise ValueError(
            f"The model's input {image.name!r} has shape {tuple(model_shape)}, which the engine shape "
            f"{shape} contradicts"
        )
    if model_shape[0] < 0:
        most = max(max_batch, shape[0])
        # TensorRT chooses its kernels for the opt shape. A network that takes rows beside its images (a swapper:
        # faces and their latent) runs batches of faces, mostly full ones; a network of images alone (a detector)
        # runs one at a time.
        rows_beside = any(tensor.name != image.name and list(tensor.shape)[:1] == [-1] for tensor in inputs)
        batches = (1, most if rows_beside else shape[0], most)
    else:
        batches = (shape[0],) * 3
    shapes = [(image.name, *((batch, *shape[1:]) for batch in batches))]
    for tensor in inputs:
        if tensor.name == image.name:
            continue
        sizes = list(tensor.shape)
        if any(size < 0 for size in sizes[1:]):
            raise ValueError(
                f"The model's input {tensor.name!r} has shape {tuple(sizes)}: only its first (batch) "
                "dimension may be dynamic"
            )
        if sizes and sizes[0] < 0:
            shapes.append((tensor.name, *((batch, *sizes[1:]) for batch in batches)))
        else:
            shapes.append((tensor.name, *(tuple(sizes),) * 3))
    return shapes


def _progress_monitor(trt):
    """A monitor that prints the build's phases, one line each, top-level and their direct parts only.

    TensorRT cancels a build when a callback raises, and says so only on standard error: nothing here may
    fail, and `step_complete` always lets the build go on.
    """

    class PhasePrinter(trt.IProgressMonitor):
        def __init__(self) -> None:
            trt.IProgressMonitor.__init__(self)
            self._depth: dict[str, int] = {}

        def phase_start(self, phase_name, parent_phase, num_steps) -> None:
            depth = self._depth.get(parent_phase, -1) + 1 if parent_phase else 0
            self._depth[phase_name] = depth
            if depth <= 1:
                print(f"  TensorRT build: {'  ' * depth}{phase_name}", flush=True)

        def step_complete(self, phase_name, step) -> bool:
            return True

        def phase_finish(self, phase_name) -> None:
            self._depth.pop(phase_name, None)

    return PhasePrinter()
