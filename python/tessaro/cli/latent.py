"""The identity to swap in: a latent of 512 values, from a .npy file or from the face of a photograph."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from tessaro.media.errors import describe
from tessaro.media.images import swapped_red_blue

from .console import Console
from .errors import CommandError
from .models import on_device_of


def load_latent(path: Path) -> np.ndarray:
    """The latent stored in the .npy file `path`, as 512 float32 host values; CommandError for anything else."""
    from tessaro.faces import read_latent

    try:
        return read_latent(path)
    except FileNotFoundError:
        raise CommandError(f"no such file: {path} (the latent)") from None
    except OSError as error:
        raise CommandError(f"cannot read {path}: {describe(error)}") from None
    except (TypeError, ValueError) as error:
        raise CommandError(str(error)) from None


def latent_from_face(photo: Path, rgb: np.ndarray, detector, encoder, threshold: float, console: Console) -> np.ndarray:
    """The identity of the most confident face of the photograph `photo`, `rgb`, as the identity encoder reads it."""
    import cupy as cp

    from tessaro.faces import align_faces, find_faces

    with on_device_of(detector):
        image = cp.asarray(swapped_red_blue(rgb))
        faces = find_faces(detector, image, threshold)
        if not faces:
            raise CommandError(f"no face found in {photo} to take the identity from")
        if len(faces) > 1:
            console.warn(f"{len(faces)} faces in {photo}: the identity is taken from the most confident one")
        # find_faces gives the most confident face first.
        return cp.asnumpy(encoder.encode(align_faces(image, faces[:1]))[0])
