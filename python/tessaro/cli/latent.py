"""The identity to swap in: a latent of 512 values, from a .npy file or from the face of a photograph."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .console import Console
from .errors import CommandError, describe

LATENT_SIZE = 512


def load_latent(path: Path) -> np.ndarray:
    """The latent stored in the .npy file `path`, as 512 float32 values; CommandError for anything else."""
    try:
        values = np.load(path, allow_pickle=False)
    except FileNotFoundError:
        raise CommandError(f"no such file: {path} (the latent)") from None
    except (ValueError, EOFError):
        raise CommandError(f"{path} is not a NumPy .npy file of {LATENT_SIZE} values") from None
    except OSError as error:
        raise CommandError(f"cannot read {path}: {describe(error)}") from None
    if not isinstance(values, np.ndarray) or values.dtype.kind not in "fiu":
        raise CommandError(f"the latent in {path} holds {_kind(values)}, not {LATENT_SIZE} numbers")
    if values.size != LATENT_SIZE or values.squeeze().ndim != 1:
        raise CommandError(f"the latent in {path} has shape {values.shape}: a latent is {LATENT_SIZE} values")
    latent = values.astype(np.float32).reshape(LATENT_SIZE)
    if not np.all(np.isfinite(latent)):
        raise CommandError(f"the latent in {path} holds values that are not finite (NaN or infinity)")
    return latent


def latent_from_face(photo: Path, rgb: np.ndarray, detector, encoder, threshold: float, console: Console) -> np.ndarray:
    """The identity of the most confident face of the photograph `photo`, `rgb`, as the identity encoder reads it."""
    import cupy as cp

    from tessaro.faces import align_faces, find_faces

    image = cp.asarray(np.ascontiguousarray(rgb[..., ::-1]))
    faces = find_faces(detector, image, threshold)
    if not faces:
        raise CommandError(f"no face found in {photo} to take the identity from")
    if len(faces) > 1:
        console.warn(f"{len(faces)} faces in {photo}: the identity is taken from the most confident one")
    # find_faces gives the most confident face first.
    return cp.asnumpy(encoder.encode(align_faces(image, faces[:1]))[0])


def _kind(values) -> str:
    return f"values of type {values.dtype}" if isinstance(values, np.ndarray) else "several arrays"
