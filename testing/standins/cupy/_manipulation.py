"""Joining, repeating and rearranging device arrays."""

import numpy

from ._ndarray import derived_from, device_array, host_data, host_operand, ndarray, on_device


def concatenate(tup, axis=0) -> ndarray:
    arrays = list(tup)
    if not arrays:
        raise ValueError("Cannot concatenate from empty tuple")
    for a in arrays:
        if not isinstance(a, ndarray):
            raise TypeError("Only cupy arrays can be concatenated")
    if axis is None:
        arrays = [a.ravel() for a in arrays]
        axis = 0
    if any(a.ndim == 0 for a in arrays):
        raise TypeError("zero-dimensional arrays cannot be concatenated")
    return on_device(numpy.concatenate([host_data(a, "tup") for a in arrays], axis))


def stack(tup, axis=0) -> ndarray:
    """Joins arrays along a new axis; ``tup`` may also be a device array, taken along its first axis."""
    return concatenate([expand_dims(a, axis) for a in tup], axis)


def expand_dims(a, axis) -> ndarray:
    return derived_from(device_array(a, "a"), numpy.expand_dims(a._host, axis))


def transpose(a, axes=None) -> ndarray:
    return derived_from(device_array(a, "a"), numpy.transpose(a._host, axes))


def repeat(a, repeats, axis=None) -> ndarray:
    if isinstance(repeats, ndarray):
        # CuPy's message, misspelling included.
        raise ValueError("cupy.ndaray cannot be specified as `repeats` argument.")
    return on_device(numpy.repeat(host_data(a, "a"), repeats, axis))


def copyto(dst, src, casting="same_kind", where=None) -> None:
    """Copies ``src`` (a device array or a scalar) into ``dst``, where the device mask ``where`` is true."""
    destination = host_data(dst, "dst")
    mask = True if where is None else host_data(where, "where")
    with numpy.errstate(all="ignore"):
        numpy.copyto(destination, host_operand(src), casting=casting, where=mask)
