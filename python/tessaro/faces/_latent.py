"""Identity latents, the 512 values a swapper puts on the faces: read from a .npy file or taken from an array,
and checked once for every caller."""

from __future__ import annotations

import os

import cupy as cp
import numpy as np

LATENT_SIZE = 512
# The first bytes of every .npy file.
_NPY_MAGIC = b"\x93NUMPY"


def load_latent(source) -> cp.ndarray:
    """An identity latent as a float32 device vector of LATENT_SIZE values.

    ``source`` is the path (``str`` or ``os.PathLike``) of a .npy file that holds one, or the values
    themselves, a host or device array: LATENT_SIZE numbers along one axis, shaped (512,), (1, 512), (512, 1)
    or with more axes of length 1. Anything else raises ``TypeError`` (values that are not numbers) or
    ``ValueError``, whose message names the latent; a missing or unreadable file raises ``OSError``.
    """
    if isinstance(source, cp.ndarray):
        return _checked(source, "the latent")
    return cp.asarray(read_latent(source))


def read_latent(source) -> np.ndarray:
    """The latent of ``source`` as load_latent takes and checks it, in a float32 host vector: for code that
    sends it elsewhere (a cluster's workers) rather than to this process's device."""
    if isinstance(source, (str, os.PathLike)):
        return _checked(_read_npy(os.fspath(source)), f"the latent in {os.fspath(source)}")
    return _checked(np.asarray(source), "the latent")


def _checked(values, name: str):
    """`values` (NumPy or CuPy) as a float32 vector of LATENT_SIZE values, or the error that says what they are."""
    if values.dtype.kind not in "fiu":
        raise TypeError(f"{name} holds values of type {values.dtype}, not {LATENT_SIZE} numbers")
    # Along one axis: every other axis has length 1.
    if values.size != LATENT_SIZE or sum(length != 1 for length in values.shape) != 1:
        raise ValueError(f"{name} has shape {values.shape}: a latent is {LATENT_SIZE} values")
    latent = values.astype(np.float32).reshape(LATENT_SIZE)
    # Not np.isfinite: one comparison serves host and device arrays alike.
    if not bool((abs(latent) < np.inf).all()):
        raise ValueError(f"{name} holds values that are not finite (NaN or infinity)")
    return latent


def _read_npy(path: str) -> np.ndarray:
    with open(path, "rb") as file:
        if file.read(len(_NPY_MAGIC)) == _NPY_MAGIC:
            file.seek(0)
            try:
                return np.load(file, allow_pickle=False)
            except (ValueError, EOFError):
                # Objects, which only pickling reads, or a file cut short.
                pass
    raise ValueError(f"{path} is not a NumPy .npy file of {LATENT_SIZE} values")
