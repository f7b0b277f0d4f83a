"""Array creation: moving host data to the device, and new arrays filled, empty or counted."""

import numpy

from ._ndarray import host_data, ndarray, on_device
from .cuda import runtime

# Booleans, integers, floats and complex numbers: the element types a CUDA kernel can hold.
_DEVICE_DTYPE_CHARS = "?bhilqBHILQefdFD"


def array(obj, dtype=None, copy=True) -> ndarray:
    """A device array from host data (always copied) or from a device array (copied unless ``copy`` is False)."""
    if isinstance(obj, ndarray):
        return _from_device_array(obj, dtype, copy)
    nested = _nested_device_arrays(obj)
    if nested is not None:
        arrays, shape = nested
        stacked = on_device(numpy.array([a._host for a in arrays]).reshape(shape))
        return stacked.astype(stacked.dtype if dtype is None else dtype, copy=False)
    # A host array or a sequence holding one is transferred; one holding a device array among other
    # things fails here on that array's refusal of implicit conversion, as it does in CuPy.
    host = numpy.array(obj, dtype=dtype)
    if host.dtype.char not in _DEVICE_DTYPE_CHARS:
        raise ValueError(f"Unsupported dtype {host.dtype}")
    # Devices are little-endian.
    return on_device(host.astype(host.dtype.newbyteorder("<"), copy=False))


def asarray(a, dtype=None) -> ndarray:
    """A device array from ``a``; a device array of the requested dtype on the current device is returned as is."""
    return array(a, dtype, copy=False)


def _from_device_array(source: ndarray, dtype, copy: bool) -> ndarray:
    dtype = source.dtype if dtype is None else numpy.dtype(dtype)
    if source.device.id != runtime.getDevice():
        return on_device(source.get().astype(dtype, copy=False))
    return source.astype(dtype, copy=copy)


def _nested_device_arrays(obj):
    """The device arrays a (nested) list or tuple holds, and the shape they form together.

    None unless it holds only device arrays, all of one shape and dtype: the sequences CuPy
    assembles on the device.
    """
    if isinstance(obj, ndarray):
        return [obj], obj.shape
    if not isinstance(obj, (list, tuple)) or not obj:
        return None
    parts = [_nested_device_arrays(element) for element in obj]
    if any(part is None for part in parts):
        return None
    shapes = {shape for _, shape in parts}
    arrays = [a for part_arrays, _ in parts for a in part_arrays]
    if len(shapes) != 1 or len({a.dtype for a in arrays}) != 1:
        return None
    return arrays, (len(obj), *shapes.pop())


def empty(shape, dtype=float, order="C") -> ndarray:
    return on_device(numpy.empty(shape, dtype, order))


def zeros(shape, dtype=float, order="C") -> ndarray:
    return on_device(numpy.zeros(shape, dtype, order))


def ones(shape, dtype=float, order="C") -> ndarray:
    return on_device(numpy.ones(shape, dtype, order))


def empty_like(prototype, dtype=None, order="K", subok=None, shape=None) -> ndarray:
    return _like(numpy.empty_like, prototype, dtype, order, subok, shape)


def zeros_like(a, dtype=None, order="K", subok=None, shape=None) -> ndarray:
    return _like(numpy.zeros_like, a, dtype, order, subok, shape)


def _like(create, prototype, dtype, order, subok, shape) -> ndarray:
    if subok is not None:
        raise TypeError("subok is not supported yet")
    return on_device(create(host_data(prototype, "prototype"), dtype, order, shape=shape))


def arange(start, stop=None, step=1, dtype=None) -> ndarray:
    return on_device(numpy.arange(start, stop, step, dtype))


class _MeshGrid:
    """``mgrid[...]``: dense coordinate grids from slices, as numpy.mgrid builds them, on the device."""

    def __getitem__(self, key) -> ndarray:
        return on_device(numpy.mgrid[key])


mgrid = _MeshGrid()


def copy(a, order="K") -> ndarray:
    return on_device(numpy.array(host_data(a, "a"), order=order, copy=True))


def ascontiguousarray(a, dtype=None) -> ndarray:
    """``a`` itself when it is C-contiguous and of the dtype asked for, else a C-contiguous copy."""
    host = host_data(a, "a")
    contiguous = numpy.ascontiguousarray(host, dtype)
    return a if contiguous is host else on_device(contiguous)
