"""Between host and device: explicit host copies, and choosing the array module for an array."""

import sys

import numpy

from ._ndarray import ndarray


def asnumpy(a, stream=None) -> numpy.ndarray:
    """A host copy of a device array; anything else as numpy.asarray gives it."""
    if isinstance(a, ndarray):
        return a.get(stream)
    return numpy.asarray(a)


def get_array_module(*args):
    """This module if any argument is a device array, numpy otherwise."""
    if any(isinstance(arg, ndarray) for arg in args):
        return sys.modules[__package__]
    return numpy
