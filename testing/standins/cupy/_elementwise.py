"""Element-wise routines: clipping, rounding and choosing by a condition."""

import numpy

from ._ndarray import device_array, device_call, host_data, host_operand, ndarray, on_device


def clip(a, a_min, a_max, out=None) -> ndarray:
    """``a`` limited to [a_min, a_max]; a bound of None leaves that side open."""
    return device_call(numpy.clip, a, a_min=_bound(a_min), a_max=_bound(a_max), out=out)


def _bound(value):
    return None if value is None else host_operand(value)


def floor(x, out=None) -> ndarray:
    return device_call(numpy.floor, x, out=out)


def rint(x, out=None) -> ndarray:
    return device_call(numpy.rint, x, out=out)


def around(a, decimals=0, out=None) -> ndarray:
    return device_call(numpy.around, a, decimals=decimals, out=out)


def where(condition, x=None, y=None):
    """With ``x`` and ``y``: elements of ``x`` where ``condition`` holds, of ``y`` elsewhere.

    With the condition alone: a tuple of device index arrays, one per dimension, of its true elements.
    """
    if (x is None) != (y is None):
        raise ValueError("Must provide both 'x' and 'y' or neither.")
    if x is None:
        return tuple(on_device(indices) for indices in numpy.nonzero(host_data(condition, "condition")))
    return device_call(numpy.where, device_array(condition, "condition"), x, y)
