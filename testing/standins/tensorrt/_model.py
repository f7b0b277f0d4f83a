"""The ONNX model behind a stand-in network or engine, loaded and run with ONNX Runtime on the CPU."""

import threading
from typing import NamedTuple

import numpy

from ._enums import DataType

# ONNX Runtime's element type names -> TensorRT data types (their values).
_DATA_TYPES = {
    "tensor(float)": DataType.FLOAT.value,
    "tensor(float16)": DataType.HALF.value,
    "tensor(bfloat16)": DataType.BF16.value,
    "tensor(int8)": DataType.INT8.value,
    "tensor(int32)": DataType.INT32.value,
    "tensor(int64)": DataType.INT64.value,
    "tensor(bool)": DataType.BOOL.value,
    "tensor(uint8)": DataType.UINT8.value,
    "tensor(float8e4m3fn)": DataType.FP8.value,
}
# ONNX element types that TensorRT refuses as network inputs and outputs, with their ONNX numbers.
_UNSUPPORTED = {
    "tensor(uint16)": ("UINT16", 4),
    "tensor(int16)": ("INT16", 5),
    "tensor(string)": ("STRING", 8),
    "tensor(double)": ("DOUBLE", 11),
    "tensor(uint32)": ("UINT32", 12),
    "tensor(uint64)": ("UINT64", 13),
    "tensor(complex64)": ("COMPLEX64", 14),
    "tensor(complex128)": ("COMPLEX128", 15),
}
_NUMPY_TYPES = {
    DataType.FLOAT.value: numpy.float32,
    DataType.HALF.value: numpy.float16,
    DataType.INT8.value: numpy.int8,
    DataType.INT32.value: numpy.int32,
    DataType.INT64.value: numpy.int64,
    DataType.BOOL.value: numpy.bool_,
    DataType.UINT8.value: numpy.uint8,
}


class TensorInfo(NamedTuple):
    """A network input or output: its name, shape (-1 for a dimension the model leaves open) and data type."""

    name: str
    shape: tuple[int, ...]
    dtype: int


class ModelError(Exception):
    """A model ONNX Runtime cannot load or run; ``code`` names the parser's error code."""

    def __init__(self, code: str, desc: str) -> None:
        super().__init__(desc)
        self.code = code
        self.desc = desc


def numpy_type(dtype: int):
    """The NumPy scalar type of a TensorRT data type value; ModelError for one NumPy cannot hold."""
    if dtype not in _NUMPY_TYPES:
        raise ModelError(
            "UNSUPPORTED_NODE_DATATYPE", f"{DataType._of(dtype)} tensors cannot be run on the CPU stand-in"
        )
    return _NUMPY_TYPES[dtype]


# The worker threads of the ONNX Runtime sessions that run stand-in engines: None for ONNX Runtime's own choice
# (a thread per core, spinning between runs). A benchmark that times engine runs beside other work sets a number,
# and then the threads never spin: a GPU's engine run takes no host cores between runs.
session_threads: int | None = None


def _new_session(model: bytes):
    import onnxruntime

    options = onnxruntime.SessionOptions()
    options.log_severity_level = 3
    if session_threads is not None:
        options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        options.add_session_config_entry("session.inter_op.allow_spinning", "0")
        options.intra_op_num_threads = session_threads
    return onnxruntime.InferenceSession(model, options, providers=["CPUExecutionProvider"])


def _tensor_info(node_arg) -> TensorInfo:
    if node_arg.type in _UNSUPPORTED:
        name, number = _UNSUPPORTED[node_arg.type]
        raise ModelError("UNSUPPORTED_GRAPH", f"Unsupported ONNX data type: {name} ({number})")
    if node_arg.type not in _DATA_TYPES:
        raise ModelError("UNSUPPORTED_GRAPH", f"{node_arg.name}: unsupported ONNX type {node_arg.type}")
    shape = tuple(d if isinstance(d, int) else -1 for d in (node_arg.shape or []))
    return TensorInfo(node_arg.name, shape, _DATA_TYPES[node_arg.type])


class OnnxModel:
    """An ONNX model with the inputs and outputs TensorRT would see, and one ONNX Runtime session."""

    def __init__(self, model: bytes, inputs: list[TensorInfo], outputs: list[TensorInfo], session=None) -> None:
        self.bytes = model
        self.inputs = inputs
        self.outputs = outputs
        self._session = session
        self._lock = threading.Lock()
        # Input shapes -> output shapes found by running the model on them.
        self._shapes: dict[tuple, list[tuple[int, ...]]] = {}

    @classmethod
    def load(cls, model: bytes) -> "OnnxModel":
        """The model in ``model``, checked by loading it in ONNX Runtime; ModelError if it cannot be."""
        try:
            session = _new_session(model)
        except Exception as error:
            code = "MODEL_DESERIALIZE_FAILED" if "protobuf" in str(error).lower() or not model else "INVALID_GRAPH"
            raise ModelError(code, str(error)) from None
        inputs = [_tensor_info(arg) for arg in session.get_inputs()]
        outputs = [_tensor_info(arg) for arg in session.get_outputs()]
        return cls(model, inputs, outputs, session)

    def session(self):
        """The model's ONNX Runtime session, made on first use."""
        with self._lock:
            if self._session is None:
                self._session = _new_session(self.bytes)
            return self._session

    def run(self, feeds: dict) -> list[numpy.ndarray]:
        """The outputs, in the model's order, for input arrays by name; ModelError if the run fails."""
        session = self.session()
        try:
            return session.run([output.name for output in self.outputs], feeds)
        except Exception as error:
            raise ModelError("INTERNAL_ERROR", str(error)) from None

    def output_shapes(self, input_shapes: dict[str, tuple[int, ...]]) -> list[tuple[int, ...]]:
        """The output shapes for inputs of these shapes, found once per shape by a run on zeros."""
        key = tuple(input_shapes[info.name] for info in self.inputs)
        if key not in self._shapes:
            feeds = {info.name: numpy.zeros(input_shapes[info.name], numpy_type(info.dtype)) for info in self.inputs}
            self._shapes[key] = [tuple(result.shape) for result in self.run(feeds)]
        return self._shapes[key]
