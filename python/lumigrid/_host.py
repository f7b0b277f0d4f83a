"""Host copies of device arrays."""

import cupy as cp
import numpy as np


def to_numpy(array) -> np.ndarray:
    """A host copy of a device array: a NumPy array of the same shape, dtype and values.

    A host array is copied too, so that the result never aliases the caller's data.
    """
    if isinstance(array, cp.ndarray):
        return cp.asnumpy(array)
    if isinstance(array, np.ndarray):
        return array.copy()
    raise TypeError(f"to_numpy takes a device array (cupy.ndarray) or a NumPy array, not {type(array).__name__}")
