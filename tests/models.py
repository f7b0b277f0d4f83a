"""Builders of the small ONNX networks the tests run through real ONNX Runtime, as serialized bytes."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
# The IR version that goes with opset 17; every ONNX Runtime release since 1.12 loads it.
IR_VERSION = 8

DEFAULT_KPS_OFFSETS = (-1.0, -1.0, 1.0, -1.0, 0.0, 0.0, -1.0, 1.0, 1.0, 1.0)

# Output count -> (strides, anchors per cell, has landmark outputs), as detector networks ship them.
DETECTOR_LAYOUTS = {
    6: ((8, 16, 32), 2, False),
    9: ((8, 16, 32), 2, True),
    10: ((8, 16, 32, 64, 128), 1, False),
    15: ((8, 16, 32, 64, 128), 1, True),
}

Dim = int | str | None


class _Graph:
    """Collects nodes and constants under unique names while a network is being built."""

    def __init__(self) -> None:
        self.nodes: list[onnx.NodeProto] = []
        self.initializers: list[onnx.TensorProto] = []
        self._count = 0

    def _name(self, hint: str) -> str:
        self._count += 1
        return f"{hint}_{self._count}"

    def constant(self, values, dtype=np.float32, hint: str = "const") -> str:
        name = self._name(hint)
        self.initializers.append(numpy_helper.from_array(np.asarray(values, dtype=dtype), name))
        return name

    def op(self, op_type: str, *inputs: str, output: str | None = None, **attributes) -> str:
        output = output or self._name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [output], **attributes))
        return output

    def model(self, inputs: list[onnx.ValueInfoProto], outputs: list[onnx.ValueInfoProto]) -> bytes:
        graph = helper.make_graph(self.nodes, "test_network", inputs, outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model, full_check=True)
        return model.SerializeToString()


def _float_tensor(name: str, shape: Sequence[Dim]) -> onnx.ValueInfoProto:
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, list(shape))


def _rows_like(graph: _Graph, scores: str, row: Sequence[float], extra_rows: int) -> str:
    """`row` once per anchor of `scores` (plus `extra_rows`), sized from the runtime shape."""
    anchors = graph.op("Slice", graph.op("Shape", scores), graph.constant([0], np.int64), graph.constant([1], np.int64))
    if extra_rows:
        anchors = graph.op("Add", anchors, graph.constant([extra_rows], np.int64))
    shape = graph.op("Concat", anchors, graph.constant([len(row)], np.int64), axis=0)
    return graph.op("Expand", graph.constant([row]), shape)


def _cell_brightness(graph: _Graph, image: str, stride: int) -> str:
    """Per grid cell of `stride`, the mean de-normalised pixel value in [0, 1], as (cells, 1), row by row."""
    grey = graph.op("ReduceMean", image, axes=[1], keepdims=1)
    cells = graph.op("AveragePool", grey, kernel_shape=[stride, stride], strides=[stride, stride])
    pixels = graph.op(
        "Div",
        graph.op("Add", graph.op("Mul", cells, graph.constant(128.0)), graph.constant(127.5)),
        graph.constant(255.0),
    )
    clipped = graph.op("Clip", pixels, graph.constant(0.0), graph.constant(1.0))
    return graph.op("Reshape", clipped, graph.constant([-1, 1], np.int64))


def _anchor_scores(graph: _Graph, cell_scores: str, anchors_per_cell: int) -> str:
    """Each cell's score repeated for its consecutive anchors."""
    if anchors_per_cell == 1:
        return cell_scores
    per_anchor = graph.op("Concat", *[cell_scores] * anchors_per_cell, axis=1)
    return graph.op("Reshape", per_anchor, graph.constant([-1, 1], np.int64))


def _with_extra_rows(graph: _Graph, scores: str, extra_rows: int) -> str:
    if not extra_rows:
        return scores
    return graph.op("Concat", scores, graph.constant([[0.0]] * extra_rows), axis=0)


def _named_output(graph: _Graph, values: str, name: str, batch_axis: bool) -> None:
    if batch_axis:
        graph.op("Unsqueeze", values, graph.constant([0], np.int64), output=name)
    else:
        graph.op("Identity", values, output=name)


def detector_model(
    num_outputs: int = 9,
    *,
    height: int = 640,
    width: int = 640,
    batch_axis: bool = False,
    symbolic_input: bool = False,
    box_distance: float = 1.0,
    kps_offsets: Sequence[float] = DEFAULT_KPS_OFFSETS,
    extra_row_output: str | None = None,
) -> bytes:
    """A face detector network whose scores follow the brightness of the image.

    For each stride the anchors are the cells of the (height // s) x (width // s) grid, row by row,
    each cell contributing its consecutive anchors; every anchor scores its cell's mean brightness
    in [0, 1], lies `box_distance` from all four box sides and has landmark offsets `kps_offsets`
    (stride units). Outputs: scores, then boxes, then landmarks, one per stride. `symbolic_input`
    declares the input as ["N", 3, "H", "W"]; the network works on whatever size it is given.
    `extra_row_output` names the one output that gets a row more than its stride has anchors.
    """
    if num_outputs not in DETECTOR_LAYOUTS:
        raise ValueError(f"num_outputs must be one of {sorted(DETECTOR_LAYOUTS)}, not {num_outputs}")
    kps_offsets = [float(value) for value in kps_offsets]
    if len(kps_offsets) != 10:
        raise ValueError(f"kps_offsets needs 10 values (five x, y pairs), not {len(kps_offsets)}")
    strides, anchors_per_cell, has_landmarks = DETECTOR_LAYOUTS[num_outputs]
    # Each output kind with the row every anchor gets; scores come from the image instead.
    kinds: list[tuple[str, list[float] | None]] = [("score", None), ("bbox", [float(box_distance)] * 4)]
    if has_landmarks:
        kinds.append(("kps", kps_offsets))
    output_names = [f"{kind}_{stride}" for kind, _ in kinds for stride in strides]
    if extra_row_output is not None and extra_row_output not in output_names:
        raise ValueError(f"extra_row_output {extra_row_output!r} is not one of {output_names}")

    graph = _Graph()
    scores = {
        stride: _anchor_scores(graph, _cell_brightness(graph, "input.1", stride), anchors_per_cell)
        for stride in strides
    }
    outputs = []
    for kind, row in kinds:
        for stride in strides:
            name = f"{kind}_{stride}"
            extra_rows = int(name == extra_row_output)
            if row is None:
                values = _with_extra_rows(graph, scores[stride], extra_rows)
            else:
                values = _rows_like(graph, scores[stride], row, extra_rows)
            _named_output(graph, values, name, batch_axis)
            anchors: Dim = (
                f"anchors_{stride}"
                if symbolic_input
                else (height // stride) * (width // stride) * anchors_per_cell + extra_rows
            )
            shape = [anchors, 1 if row is None else len(row)]
            outputs.append(_float_tensor(name, [1, *shape] if batch_axis else shape))

    input_shape = ["N", 3, "H", "W"] if symbolic_input else [1, 3, height, width]
    return graph.model([_float_tensor("input.1", input_shape)], outputs)


def model_with_outputs(count: int, *, input_shape: Sequence[Dim] = (1, 3, 640, 640)) -> bytes:
    """A network with one float input of `input_shape` and exactly `count` float outputs."""
    if count < 1:
        raise ValueError(f"a network needs at least one output, not {count}")
    graph = _Graph()
    outputs = []
    for index in range(count):
        name = f"output_{index}"
        graph.op("Identity", "input.1", output=name)
        outputs.append(_float_tensor(name, input_shape))
    return graph.model([_float_tensor("input.1", input_shape)], outputs)


def swapper_model(
    *,
    height: int = 128,
    width: int = 128,
    num_outputs: int = 1,
    input_shape: Sequence[Dim] | None = None,
) -> bytes:
    """A face swapper network that shows which latent row each face received.

    Inputs "target" (faces, NCHW) and "source" (N, 512 latents). In "output", channel 0 of face i
    is filled with source[i, 0]; channels 1 and 2 are face i's own channels 1 and 2.
    `num_outputs=2` adds "output_1", a second copy.
    """
    if num_outputs not in (1, 2):
        raise ValueError(f"num_outputs must be 1 or 2, not {num_outputs}")
    target_shape = list(input_shape) if input_shape is not None else ["N", 3, height, width]
    graph = _Graph()
    first_channel = graph.op(
        "Slice", "target", graph.constant([0], np.int64), graph.constant([1], np.int64), graph.constant([1], np.int64)
    )
    kept_channels = graph.op(
        "Slice", "target", graph.constant([1], np.int64), graph.constant([3], np.int64), graph.constant([1], np.int64)
    )
    latent_value = graph.op(
        "Slice", "source", graph.constant([0], np.int64), graph.constant([1], np.int64), graph.constant([1], np.int64)
    )
    # One trailing axis per image axis of the target, so the value broadcasts over the face.
    image_axes = graph.constant(list(range(2, len(target_shape))), np.int64)
    latent_plane = graph.op("Expand", graph.op("Unsqueeze", latent_value, image_axes), graph.op("Shape", first_channel))
    graph.op("Concat", latent_plane, kept_channels, axis=1, output="output")
    outputs = [_float_tensor("output", target_shape)]
    if num_outputs == 2:
        graph.op("Identity", "output", output="output_1")
        outputs.append(_float_tensor("output_1", target_shape))
    inputs = [_float_tensor("target", target_shape), _float_tensor("source", ["N", 512])]
    return graph.model(inputs, outputs)


def model_with_inputs(inputs: dict[str, Sequence[Dim]], outputs: int = 9) -> bytes:
    """A network with float inputs of the given names and shapes, in that order, and `outputs` float outputs,
    each a copy of the first input."""
    if not inputs or outputs < 1:
        raise ValueError("a network needs at least one input and one output")
    graph = _Graph()
    first, first_shape = next(iter(inputs.items()))
    output_infos = []
    for index in range(outputs):
        name = f"output_{index}"
        graph.op("Identity", first, output=name)
        output_infos.append(_float_tensor(name, first_shape))
    return graph.model([_float_tensor(name, shape) for name, shape in inputs.items()], output_infos)


def identity_encoder_model(*, size: int = 112, faces: int | str = "N", weight_scale: float = 1.0) -> bytes:
    """An identity encoder network: faces (faces, 3, size, size) in, 512 values per face out.

    Each face is averaged over a 4 x 4 grid of cells per channel, and those 48 means are multiplied by a
    fixed random (48, 512) matrix times `weight_scale` (0 gives every face a vector of zeros).
    """
    if size % 4:
        raise ValueError(f"size must be a multiple of 4, not {size}")
    weights = np.random.default_rng(512).standard_normal((48, 512)) * weight_scale
    graph = _Graph()
    cells = graph.op("AveragePool", "input", kernel_shape=[size // 4, size // 4], strides=[size // 4, size // 4])
    means = graph.op("Flatten", cells, axis=1)
    graph.op("MatMul", means, graph.constant(weights), output="embedding")
    return graph.model([_float_tensor("input", [faces, 3, size, size])], [_float_tensor("embedding", [faces, 512])])
