"""Array creation: moving host data to the device, and new arrays filled, empty or counted."""

import numpy

from . import _device_work
from ._device_work import active as _counting
from ._manipulation import concatenate, expand_dims
from ._ndarray import from_host, host_data, ndarray, new_result, on_device
from .cuda import runtime

# Booleans, integers, floats and complex numbers: the element types a CUDA kernel can hold.
_DEVICE_DTYPE_CHARS = "?bhilqBHILQefdFD"


def array(obj, dtype=None, copy=True, order="K", subok=False, ndmin=0, *, blocking=False) -> ndarray:
    """A device array from ``obj``.

    Host data is always copied to the device. A device array is copied when ``copy`` is True,
    only where a cast or another layout needs it when ``copy`` is None, and never when it is
    False (a needed copy raises ``ValueError``). Work on the stand-in is done when the call
    returns, so ``blocking`` changes nothing.
    """
    if subok:
        raise NotImplementedError
    if order is None:
        order = "K"
    if isinstance(obj, ndarray):
        return _from_device_array(obj, dtype, copy, order, ndmin)
    if isinstance(obj, (list, tuple)):
        nested = _nested_arrays(obj)
        if nested is not None:
            return _from_nested_arrays(obj, dtype, order, ndmin, *nested)
    return _from_host_data(obj, dtype, order, ndmin)


def asarray(a, dtype=None, order=None, *, copy=None, blocking=False) -> ndarray:
    """A device array from ``a``; a device array of the requested dtype on the current device is returned as is."""
    return array(a, dtype, copy, order, ndmin=0, blocking=blocking)


def _from_device_array(source: ndarray, dtype, copy, order, ndmin: int) -> ndarray:
    if dtype is None:
        dtype = source.dtype
    if source.device.id == runtime.getDevice():
        result = source._cast(dtype, order, copy)
    else:
        # Arrays on another device are copied over, whatever ``copy`` says.
        peer_copy = new_result(numpy.array(source._host, order=order, copy=True), "copy")
        result = peer_copy._cast(dtype, "K", None)
    if ndmin > result.ndim:
        result = result.reshape((1,) * (ndmin - result.ndim) + result.shape)
    return result


def _nested_arrays(obj):
    """The shape, array type and promoted dtype of a (nested) sequence of device arrays, or of host arrays.

    None unless the sequence holds arrays of one type and one shape only: those are the sequences
    CuPy assembles from their arrays without going through NumPy.
    """
    if isinstance(obj, (ndarray, numpy.ndarray)):
        return obj.shape, type(obj), obj.dtype
    if not isinstance(obj, (list, tuple)) or not obj:
        return None
    first = _nested_arrays(obj[0])
    if first is None:
        return None
    shape, kind, dtype = first
    for element in obj[1:]:
        info = _nested_arrays(element)
        if info is None or info[0] != shape or info[1] is not kind:
            return None
        dtype = numpy.promote_types(dtype, info[2])
    return (len(obj), *shape), kind, dtype


def _from_nested_arrays(obj, dtype, order, ndmin: int, shape: tuple, kind: type, common_dtype) -> ndarray:
    if ndmin > len(shape):
        shape = (1,) * (ndmin - len(shape)) + shape
    order = "F" if order[:1] in ("F", "f") else "C"
    dtype = common_dtype if dtype is None else dtype
    if kind is numpy.ndarray:
        return _from_host_data(obj, dtype, order, ndmin)
    # Device arrays are joined on the device.
    parts = [expand_dims(a, 0) if a.ndim == 0 else a for a in _flattened(obj)]
    joined = concatenate(parts, 0).reshape(shape)
    return joined.astype(dtype, order=order, copy=False)


def _flattened(obj) -> list:
    if isinstance(obj, (list, tuple)):
        return [a for element in obj for a in _flattened(element)]
    return [obj]


def _from_host_data(obj, dtype, order, ndmin: int) -> ndarray:
    order = order.upper()
    if order in ("K", "A"):
        # The device copy is dense: Fortran order for a host array that is only Fortran-contiguous.
        order = "F" if isinstance(obj, numpy.ndarray) and obj.flags.fnc else "C"
    # A device array among other things fails here on its refusal of implicit conversion, as in CuPy.
    host = numpy.array(obj, dtype=dtype, order=order, ndmin=ndmin, copy=True)
    if host.dtype.char not in _DEVICE_DTYPE_CHARS:
        raise ValueError(f"Unsupported dtype {host.dtype}")
    # Devices are little-endian.
    return from_host(host.astype(host.dtype.newbyteorder("<"), copy=False))


def empty(shape, dtype=float, order="C") -> ndarray:
    return on_device(numpy.empty(shape, dtype, order))


def zeros(shape, dtype=float, order="C") -> ndarray:
    return new_result(numpy.zeros(shape, dtype, order), "zeros")


def ones(shape, dtype=float, order="C") -> ndarray:
    return new_result(numpy.ones(shape, dtype, order), "ones")


def empty_like(prototype, dtype=None, order="K", subok=None, shape=None) -> ndarray:
    return on_device(_like(numpy.empty_like, prototype, dtype, order, subok, shape))


def zeros_like(a, dtype=None, order="K", subok=None, shape=None) -> ndarray:
    return new_result(_like(numpy.zeros_like, a, dtype, order, subok, shape), "zeros_like")


def _like(create, prototype, dtype, order, subok, shape) -> numpy.ndarray:
    if subok is not None:
        raise TypeError("subok is not supported yet")
    return create(host_data(prototype, "prototype"), dtype, order, shape=shape)


def arange(start, stop=None, step=1, dtype=None) -> ndarray:
    return new_result(numpy.arange(start, stop, step, dtype), "arange")


class _MeshGrid:
    """``mgrid[...]``: dense coordinate grids from slices, as numpy.mgrid builds them, on the device.

    CuPy builds them from ``cupy.indices`` and then scales and shifts each axis: five kernels an axis (its
    range, the copy into the grid, the multiplication, the addition and the copy back), one for a single
    slice.
    """

    def __getitem__(self, key) -> ndarray:
        grid = numpy.mgrid[key]
        if _counting:
            axes = 1 if isinstance(key, slice) else len(key)
            kernels = 1 if isinstance(key, slice) else 5 * axes
            for _ in range(kernels - 1):
                _device_work.operation("mgrid")
            if not isinstance(key, slice):
                # The grid, then each axis's range and the two arithmetic results.
                _device_work.allocation(grid.nbytes)
                for _ in range(3 * axes - 1):
                    _device_work.allocation(grid[0].nbytes)
        return new_result(grid, "mgrid")


mgrid = _MeshGrid()


def copy(a, order="K") -> ndarray:
    return new_result(numpy.array(host_data(a, "a"), order=order, copy=True), "copy")


def ascontiguousarray(a, dtype=None) -> ndarray:
    """``a`` itself when it is C-contiguous and of the dtype asked for, else a C-contiguous copy."""
    host = host_data(a, "a")
    contiguous = numpy.ascontiguousarray(host, dtype)
    return a if contiguous is host else new_result(contiguous, "ascontiguousarray")
