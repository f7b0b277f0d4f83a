"""What an ONNX model must look like to serve as a face detector, a face swap model or an identity encoder, read
from its inputs and outputs alone: a model of another kind is told apart before it is run, with what it lacks.

The checks read the model's declared shapes, where they are fixed; a dimension that the model leaves symbolic
passes.
"""

from __future__ import annotations

import os

# Outputs of a face detector by their count: strides, and whether five landmarks come with each box.
DETECTOR_LAYOUTS = {6: (3, False), 9: (3, True), 10: (5, False), 15: (5, True)}
LATENT_SIZE = 512
# The values per anchor of each kind of detector output.
_ANCHOR_VALUES = {"scores": 1, "boxes": 4, "landmarks": 10}


def detector_problem(model_path: os.PathLike | str, *, needs_landmarks: bool = False) -> str | None:
    """Why the ONNX model at `model_path` is no face detector (with `needs_landmarks`, none that gives the five
    landmarks of each face, which aligning a face takes), or None where it may be one."""
    inputs, outputs = _signature(model_path)
    if len(inputs) != 1 or len(inputs[0]) != 4:
        return f"it takes {_described(inputs)}, where a face detector takes one batch of images (1, 3, height, width)"
    if len(outputs) not in DETECTOR_LAYOUTS:
        return (
            f"it gives {_count(len(outputs), 'output')}, where a face detector gives 6, 9, 10 or 15: scores, boxes "
            "and, with landmarks, five points for each of its strides"
        )
    strides, landmarks = DETECTOR_LAYOUTS[len(outputs)]
    if needs_landmarks and not landmarks:
        return (
            f"it gives {len(outputs)} outputs, scores and boxes for {strides} strides but no landmarks, where "
            "tessaro needs the five landmarks of each face (a detector of 9 or 15 outputs)"
        )
    kinds = ["scores", "boxes", *(["landmarks"] if landmarks else [])]
    for group, kind in enumerate(kinds):
        for stride in range(strides):
            shape = outputs[group * strides + stride]
            if shape and _fixed(shape[-1]) and shape[-1] != _ANCHOR_VALUES[kind]:
                return (
                    f"its output {group * strides + stride + 1} has {shape[-1]} values per anchor, where a face "
                    f"detector's {kind} have {_ANCHOR_VALUES[kind]}"
                )
    return None


def swapper_problem(model_path: os.PathLike | str) -> str | None:
    """Why the ONNX model at `model_path` is no face swap model, or None where it may be one."""
    inputs, outputs = _signature(model_path)
    wanted = f"two inputs: the faces (faces, 3, height, width) and the identities (faces, {LATENT_SIZE})"
    if len(inputs) != 2 or len(inputs[0]) != 4 or len(inputs[1]) != 2:
        return f"it takes {_described(inputs)}, where a face swap model takes {wanted}"
    if not all(_fixed(side) for side in inputs[0][2:]):
        return f"its faces have no fixed size ({_shape(inputs[0])}), where a face swap model takes faces of one size"
    if _fixed(inputs[1][1]) and inputs[1][1] != LATENT_SIZE:
        return f"its identities have {inputs[1][1]} values, where a face swap model takes {LATENT_SIZE}"
    if len(outputs) != 1 or len(outputs[0]) != 4:
        return f"it gives {_described(outputs, 'output')}, where a face swap model gives one: the swapped faces"
    return None


def encoder_problem(model_path: os.PathLike | str) -> str | None:
    """Why the ONNX model at `model_path` is no identity encoder, or None where it may be one."""
    inputs, outputs = _signature(model_path)
    if len(inputs) != 1 or len(inputs[0]) != 4:
        return (
            f"it takes {_described(inputs)}, where an identity encoder takes one batch of faces (faces, 3, height, "
            "width)"
        )
    if not outputs or len(outputs[0]) != 2 or (_fixed(outputs[0][1]) and outputs[0][1] != LATENT_SIZE):
        return (
            f"it gives {_described(outputs, 'output')}, where an identity encoder gives {LATENT_SIZE} values per face "
            f"(faces, {LATENT_SIZE})"
        )
    return None


def _signature(model_path: os.PathLike | str) -> tuple[list[list], list[list]]:
    """The shapes of the model's inputs and outputs, as ONNX Runtime reads them (a symbolic dimension by name)."""
    import onnxruntime

    options = onnxruntime.SessionOptions()
    # Only the signature is wanted: no optimisation of the graph, no log.
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    options.log_severity_level = 4
    # From the bytes, as the detectors and swappers open their sessions, so that a file ONNX Runtime cannot read
    # gets the words it gets there.
    with open(model_path, "rb") as model:
        session = onnxruntime.InferenceSession(model.read(), options, providers=["CPUExecutionProvider"])
    return [list(entry.shape) for entry in session.get_inputs()], [list(entry.shape) for entry in session.get_outputs()]


def _fixed(dimension) -> bool:
    return isinstance(dimension, int) and dimension > 0


def _shape(shape: list) -> str:
    return "(" + ", ".join(str(dimension) for dimension in shape) + ")"


def _described(entries: list[list], thing: str = "input") -> str:
    if not entries:
        return f"no {thing}"
    return f"{_count(len(entries), thing)} ({', '.join(_shape(shape) for shape in entries)})"


def _count(number: int, thing: str) -> str:
    return f"{number} {thing}" if number == 1 else f"{number} {thing}s"
