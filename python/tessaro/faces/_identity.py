"""Identities from faces: an identity encoder of the user's reads the latent a swapper puts on the faces."""

from __future__ import annotations

import os
from collections.abc import Sequence

import cupy as cp
import numpy as np
import onnxruntime

import lumigrid as px

from ..base import device_ordinal
from ._alignment import AlignedFaces, align_faces
from ._finding import find_faces
from ._latent import LATENT_SIZE
from ._template import TEMPLATE_SIZE

# ONNX Runtime's fatal-only level, as the detectors and swappers open their sessions.
_FATAL_ONLY = 4


class IdentityEncoder:
    """An identity encoder of the user's, an ONNX model run through ONNX Runtime: aligned face crops in, one
    identity latent per face out, normalised to unit length.

    The model takes a float32 batch (faces, 3, height, width) of RGB crops with values
    (pixel / 255 - input_mean) / input_std, that is from -1 to 1, and gives LATENT_SIZE values per face.
    Crops are resized to the model's input size when it has one. ``device`` chooses the provider as the
    detectors and swappers do: a string that contains "cuda" runs the CUDA provider on the device it
    names ("cuda:1"; device 0 otherwise), anything else the CPU.
    """

    input_mean = 0.5
    input_std = 0.5

    def __init__(self, model_path: str | os.PathLike, device: str = "cuda") -> None:
        if not isinstance(model_path, (str, os.PathLike)):
            raise TypeError(f"model_path must be a path (str or os.PathLike), not {type(model_path).__name__}")
        if not isinstance(device, str):
            raise TypeError(f"device must be a str, not {type(device).__name__}")
        self.model_path = os.fspath(model_path)
        self.device = device
        self.device_id = device_ordinal(device)
        with open(self.model_path, "rb") as model:
            self.session = _session(model.read(), device, self.device_id)
        model_input = self.session.get_inputs()[0]
        self.input_name = model_input.name
        self.output_name = self.session.get_outputs()[0].name
        shape = list(model_input.shape)
        # Symbolic dimensions come as names: then any size (or any number of faces) goes.
        self.input_size = (shape[3], shape[2]) if len(shape) == 4 and _sizes(shape[2:]) else None
        self.faces_per_run = shape[0] if shape and _sizes(shape[:1]) else None

    def encode(self, faces: AlignedFaces | Sequence[cp.ndarray]) -> cp.ndarray:
        """The latents of aligned faces (``AlignedFaces``, or a list of crops), as a float32 device array
        (faces, LATENT_SIZE) whose rows have unit length."""
        crops = list(faces.crops) if isinstance(faces, AlignedFaces) else list(faces)
        if not crops:
            return cp.zeros((0, LATENT_SIZE), dtype=cp.float32)
        batch = px.images_to_batch(
            crops, scalefactor=1.0 / self.input_std, size=self.input_size, mean=self.input_mean, swap_rb=True
        )
        vectors = cp.concatenate(
            [
                self._run(px.to_numpy(batch[start : start + step]))
                for start, step in _runs(len(crops), self.faces_per_run)
            ]
        )
        lengths = (vectors * vectors).sum(axis=1, keepdims=True) ** 0.5
        zero = np.flatnonzero(lengths.get() == 0)
        if zero.size:
            raise ValueError(f"the identity encoder gave face {zero[0]} a vector of zeros, which has no direction")
        return vectors / lengths

    def latent_from_image(self, detector, image: cp.ndarray, threshold: float = 0.5) -> cp.ndarray:
        """The latent (LATENT_SIZE,) of the most confident face that ``detector`` finds in ``image``."""
        faces = find_faces(detector, image, threshold)
        if not faces:
            raise ValueError(f"no face found in the image at threshold {threshold}")
        # Cut out at the model's own size where it has one, so that the crop is not resampled twice.
        size = self.input_size[0] if self.input_size and self.input_size[0] == self.input_size[1] else TEMPLATE_SIZE
        return self.encode(align_faces(image, faces[:1], size))[0]

    def _run(self, batch: np.ndarray) -> cp.ndarray:
        (output,) = self.session.run([self.output_name], {self.input_name: batch})
        vectors = cp.asarray(output, dtype=cp.float32).reshape(len(batch), -1)
        if vectors.shape[1] != LATENT_SIZE:
            raise ValueError(
                f"the identity encoder gives {vectors.shape[1]} values per face; a latent has {LATENT_SIZE}"
            )
        return vectors


def _session(model_bytes: bytes, device: str, device_id: str) -> onnxruntime.InferenceSession:
    onnxruntime.preload_dlls()
    options = onnxruntime.SessionOptions()
    options.log_severity_level = _FATAL_ONLY
    options.log_verbosity_level = _FATAL_ONLY
    if "cuda" in device:
        providers, provider_options = ["CUDAExecutionProvider"], [{"device_id": device_id}]
    else:
        providers, provider_options = ["CPUExecutionProvider"], [{}]
    return onnxruntime.InferenceSession(
        model_bytes, sess_options=options, providers=providers, provider_options=provider_options
    )


def _sizes(dimensions) -> bool:
    return all(isinstance(n, int) and n > 0 for n in dimensions)


def _runs(faces: int, per_run: int | None) -> list[tuple[int, int]]:
    """(start, count) of each network run: all faces at once, unless the model takes a fixed number."""
    step = per_run or faces
    return [(start, step) for start in range(0, faces, step)]
