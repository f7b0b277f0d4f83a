"""TF32 as a GPU's tensor cores compute it, written into the ONNX model a stand-in engine runs.

An engine built with ``BuilderFlag.TF32`` multiplies float32 tensors in convolutions and matrix
products with their mantissas rounded to 10 bits and sums the products in float32. The model is
rewritten so that ONNX Runtime does the same: each float32 weight such an operation multiplies is
rounded in the model, and each float32 tensor it multiplies at run time first goes through a
Veltkamp split, whose float32 multiply, subtraction and addition are exact and give the value
rounded to 11 significant bits (to nearest, ties to even). Products of two such values are exact in
float32, so ONNX Runtime's float32 convolution then accumulates what a tensor core accumulates.
Biases (added, not multiplied), elementwise operations and data movement stay exact.

Where the rewrite cannot match TF32 it keeps more precision, never less: inputs of magnitude 2**114
or more pass unrounded (the split would overflow), and subnormal inputs keep 11 significant bits.
Ties round to even; a GPU may round them away from zero or truncate, differences of the same size.
"""

import numpy

# The operations TensorRT runs on tensor cores, and which of their inputs they multiply.
MULTIPLIED_INPUTS = {"Conv": (0, 1), "ConvTranspose": (0, 1), "MatMul": (0, 1), "Gemm": (0, 1)}
_DROPPED_BITS = 23 - 10
# Veltkamp's constant for keeping 24 - 13 = 11 significant bits.
_SPLIT = float(2**_DROPPED_BITS + 1)
# Above this, the split's first product would overflow: such values (and inf, NaN) pass unrounded.
_LARGEST_SPLIT = 2.0**114
_FLOAT = 1  # onnx.TensorProto.FLOAT


def round_to_tf32(values: numpy.ndarray) -> numpy.ndarray:
    """float32 values with their mantissas rounded to 10 bits, to nearest, ties to even; inf and NaN kept."""
    values = numpy.asarray(values, numpy.float32)
    bits = values.view(numpy.uint32).astype(numpy.uint64)
    half = (1 << (_DROPPED_BITS - 1)) - 1
    rounded = (bits + half + ((bits >> _DROPPED_BITS) & 1)) & ~numpy.uint64((1 << _DROPPED_BITS) - 1)
    return numpy.where(numpy.isfinite(values), rounded.astype(numpy.uint32).view(numpy.float32), values)


def tf32_model(model: bytes) -> bytes:
    """The ONNX model ``model`` rewritten to compute its convolutions and matrix products in TF32."""
    import onnx

    proto = onnx.load_from_string(model)
    _Rewrite(proto).run()
    return proto.SerializeToString()


class _Rewrite:
    """One model's main graph rewritten in place; subgraphs keep their own arithmetic."""

    def __init__(self, model) -> None:
        import onnx

        self.onnx = onnx
        self.graph = model.graph
        self.element_types = _element_types(onnx, model)
        graph_inputs = {value.name for value in self.graph.input}
        # Initializers that no run can replace: their values are the weights.
        self.weights = {tensor.name: tensor for tensor in self.graph.initializer if tensor.name not in graph_inputs}
        self.names = _all_names(self.graph)
        self.rounded: dict[str, str] = {}
        self.split_constants: tuple[str, str] | None = None

    def run(self) -> None:
        multiplied = [(node, position) for node in self.graph.node for position in self._multiplied_positions(node)]
        if not multiplied:
            return
        rounded_in_place = self._weights_only_multiplied(multiplied)
        nodes = []
        for node in self.graph.node:
            for position in self._multiplied_positions(node):
                name = node.input[position]
                if name in self.weights:
                    node.input[position] = self._rounded_weight(name, in_place=name in rounded_in_place)
                else:
                    if name not in self.rounded:
                        self.rounded[name] = self._append_split(nodes, name)
                    node.input[position] = self.rounded[name]
            nodes.append(node)
        del self.graph.node[:]
        self.graph.node.extend(nodes)

    def _multiplied_positions(self, node) -> list[int]:
        if node.domain not in ("", "ai.onnx") or node.op_type not in MULTIPLIED_INPUTS:
            return []
        positions = [p for p in MULTIPLIED_INPUTS[node.op_type] if p < len(node.input) and node.input[p]]
        # The operation's inputs and output share one element type; any of them that is known tells it.
        known = [self.element_types.get(name) for name in [*node.input, *node.output]]
        if _FLOAT not in known:
            return []
        return positions

    def _weights_only_multiplied(self, multiplied) -> set[str]:
        """The weights no other operation reads, and no subgraph or graph output either: rounded where they are."""
        at_multiplied = {(id(node), position) for node, position in multiplied}
        used_otherwise = {value.name for value in self.graph.output}
        for node in self.graph.node:
            for position, name in enumerate(node.input):
                if (id(node), position) not in at_multiplied:
                    used_otherwise.add(name)
            for subgraph in _subgraphs(node):
                used_otherwise |= _all_names(subgraph)
        return set(self.weights) - used_otherwise

    def _rounded_weight(self, name: str, *, in_place: bool) -> str:
        if name in self.rounded:
            return self.rounded[name]
        numpy_helper = self.onnx.numpy_helper
        weight = self.weights[name]
        rounded_name = name if in_place else self._new_name(f"{name}/tf32")
        rounded = numpy_helper.from_array(round_to_tf32(numpy_helper.to_array(weight)), rounded_name)
        if in_place:
            weight.CopyFrom(rounded)
        else:
            self.graph.initializer.append(rounded)
        self.rounded[name] = rounded_name
        return rounded_name

    def _append_split(self, nodes: list, name: str) -> str:
        """Appends the nodes that give ``name`` rounded to TF32; returns the name of the rounded tensor."""
        split, largest = self._split_constants()
        make_node = self.onnx.helper.make_node
        scaled, low, high, magnitude, fits, rounded = (
            self._new_name(f"{name}/tf32/{part}") for part in ("scaled", "low", "high", "magnitude", "fits", "rounded")
        )
        nodes += [
            make_node("Mul", [name, split], [scaled]),
            make_node("Sub", [name, scaled], [low]),
            make_node("Add", [scaled, low], [high]),
            make_node("Abs", [name], [magnitude]),
            make_node("Less", [magnitude, largest], [fits]),
            make_node("Where", [fits, high, name], [rounded]),
        ]
        return rounded

    def _split_constants(self) -> tuple[str, str]:
        if self.split_constants is None:
            numpy_helper = self.onnx.numpy_helper
            self.split_constants = (self._new_name("tf32/split"), self._new_name("tf32/largest_split"))
            for constant, value in zip(self.split_constants, (_SPLIT, _LARGEST_SPLIT)):
                self.graph.initializer.append(numpy_helper.from_array(numpy.array(value, numpy.float32), constant))
        return self.split_constants

    def _new_name(self, wanted: str) -> str:
        name, number = wanted, 0
        while name in self.names:
            number += 1
            name = f"{wanted}_{number}"
        self.names.add(name)
        return name


def _element_types(onnx, model) -> dict[str, int]:
    """The element type of every tensor of the main graph whose type ONNX's inference can tell."""
    inferred = onnx.shape_inference.infer_shapes(model).graph
    types = {tensor.name: tensor.data_type for tensor in inferred.initializer}
    for value in [*inferred.input, *inferred.value_info, *inferred.output]:
        if value.type.HasField("tensor_type") and value.type.tensor_type.elem_type:
            types[value.name] = value.type.tensor_type.elem_type
    return types


def _all_names(graph) -> set[str]:
    """Every tensor name a graph and its subgraphs use or define."""
    names = {value.name for value in [*graph.input, *graph.output, *graph.value_info]}
    names |= {tensor.name for tensor in graph.initializer}
    for node in graph.node:
        names.update(node.input)
        names.update(node.output)
        for subgraph in _subgraphs(node):
            names |= _all_names(subgraph)
    return names


def _subgraphs(node) -> list:
    """The graphs a node's attributes hold (the branches of If, the bodies of Loop and Scan)."""
    graphs = []
    for attribute in node.attribute:
        if attribute.HasField("g"):
            graphs.append(attribute.g)
        graphs.extend(attribute.graphs)
    return graphs
