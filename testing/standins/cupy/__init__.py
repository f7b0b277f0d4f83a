"""CPU stand-in for CuPy, for machines without a GPU.

Device arrays keep their data in host memory but behave as CuPy's do: they are not NumPy arrays,
refuse implicit conversion and mixing with NumPy arrays, and remember the device they were made on.
"""

from numpy import bool_, dtype, float16, float32, float64, int8, int32, int64, uint8

from . import cuda
from ._creation import (
    arange,
    array,
    asarray,
    ascontiguousarray,
    copy,
    empty,
    empty_like,
    mgrid,
    ones,
    zeros,
    zeros_like,
)
from ._elementwise import around, clip, floor, rint, where
from ._fusion import fuse
from ._host import asnumpy, get_array_module
from ._manipulation import concatenate, copyto, expand_dims, repeat, stack, transpose
from ._ndarray import ndarray
from ._ufunc import add

__all__ = [
    "add",
    "arange",
    "around",
    "array",
    "asarray",
    "ascontiguousarray",
    "asnumpy",
    "bool_",
    "clip",
    "concatenate",
    "copy",
    "copyto",
    "cuda",
    "dtype",
    "empty",
    "empty_like",
    "expand_dims",
    "float16",
    "float32",
    "float64",
    "floor",
    "fuse",
    "get_array_module",
    "int8",
    "int32",
    "int64",
    "mgrid",
    "ndarray",
    "ones",
    "repeat",
    "rint",
    "stack",
    "transpose",
    "uint8",
    "where",
    "zeros",
    "zeros_like",
]
