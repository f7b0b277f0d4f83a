"""CPU stand-in for NVIDIA TensorRT 11.4, for machines without a GPU.

It has the names, signatures, return values and errors of the real Python API for building an
engine from an ONNX model and running it. Its engines are its own format (a header and the ONNX
model); a run executes the model with ONNX Runtime on the CPU, on the memory of CuPy stand-in
arrays, when the CUDA stream it was queued on is synchronized. An engine built with TF32 (the
default) rounds what its convolutions and matrix products multiply, as a GPU's tensor cores do.
Where the real library reports a failure by returning False, None or -1 and logging, so does this one.
"""

from . import _builder
from ._builder import Builder
from ._config import IBuilderConfig, IProgressMonitor
from ._dims import Dims, Dims2, Dims3, Dims4, DimsHW
from ._enums import (
    BuilderFlag,
    DataType,
    ErrorCode,
    ExecutionContextAllocationStrategy,
    MemoryPoolType,
    NetworkDefinitionCreationFlag,
    OnnxParserFlag,
    TensorIOMode,
)
from ._execution import IExecutionContext
from ._host_memory import IHostMemory
from ._logging import ILogger, Logger
from ._network import INetworkDefinition, ITensor
from ._parser import OnnxParser, ParserError
from ._profile import IOptimizationProfile
from ._runtime import ICudaEngine, Runtime

__version__ = _builder.VERSION

float32 = DataType._of(DataType.FLOAT.value)
float16 = DataType._of(DataType.HALF.value)
bfloat16 = DataType._of(DataType.BF16.value)
int8 = DataType._of(DataType.INT8.value)
int32 = DataType._of(DataType.INT32.value)
int64 = DataType._of(DataType.INT64.value)
bool = DataType._of(DataType.BOOL.value)  # noqa: A001 - the real module's name
uint8 = DataType._of(DataType.UINT8.value)
fp8 = DataType._of(DataType.FP8.value)
int4 = DataType._of(DataType.INT4.value)
fp4 = DataType._of(DataType.FP4.value)
e8m0 = DataType._of(DataType.E8M0.value)


def volume(iterable):
    """
    Computes the volume of an iterable.

    :arg iterable: Any python iterable, including a :class:`Dims` object.

    :returns: The volume of the iterable. This will return 1 for empty iterables, as a scalar has an empty
        shape and the volume of a tensor with empty shape is 1.
    """
    product = 1
    for element in iterable:
        product *= element
    return product


def nptype(trt_type):
    """
    Returns the numpy-equivalent of a TensorRT :class:`DataType` .

    :arg trt_type: The TensorRT data type to convert.

    :returns: The equivalent numpy type.
    """
    import numpy

    # Keyed by DataType members, which hash as their values but equal no int.
    scalar_types = {
        float32: numpy.float32,
        float16: numpy.float16,
        int8: numpy.int8,
        int32: numpy.int32,
        int64: numpy.int64,
        bool: numpy.bool_,
        uint8: numpy.uint8,
    }
    if trt_type in scalar_types:
        return scalar_types[trt_type]
    raise TypeError("Could not resolve TensorRT datatype to an equivalent numpy datatype.")


__all__ = [
    "Builder",
    "BuilderFlag",
    "DataType",
    "Dims",
    "Dims2",
    "Dims3",
    "Dims4",
    "DimsHW",
    "ErrorCode",
    "ExecutionContextAllocationStrategy",
    "IBuilderConfig",
    "ICudaEngine",
    "IExecutionContext",
    "IHostMemory",
    "ILogger",
    "INetworkDefinition",
    "IOptimizationProfile",
    "IProgressMonitor",
    "ITensor",
    "Logger",
    "MemoryPoolType",
    "NetworkDefinitionCreationFlag",
    "OnnxParser",
    "OnnxParserFlag",
    "ParserError",
    "Runtime",
    "TensorIOMode",
    "bfloat16",
    "bool",
    "e8m0",
    "float16",
    "float32",
    "fp4",
    "fp8",
    "int32",
    "int4",
    "int64",
    "int8",
    "nptype",
    "uint8",
    "volume",
]
