"""The device images the pipeline takes and gives: checks, and values between float and an image's dtype."""

from __future__ import annotations

import cupy as cp

CHANNELS = 3


def check_image(image, name: str = "image") -> None:
    """Refuses anything but a device image: a CuPy array (H, W, 3), uint8 or floating point, with pixels."""
    if not isinstance(image, cp.ndarray):
        raise TypeError(f"{name} must be a device image (cupy.ndarray), not {type(image).__name__}")
    if image.ndim != 3 or image.shape[2] != CHANNELS:
        raise ValueError(f"{name} must be an HWC image with {CHANNELS} channels, got shape {image.shape}")
    if image.dtype != cp.uint8 and image.dtype.kind != "f":
        raise TypeError(f"{name} has dtype {image.dtype}; images are uint8 or floating point")
    if image.shape[0] == 0 or image.shape[1] == 0:
        raise ValueError(f"{name} has shape {image.shape}, which holds no pixels")


def levels(dtype) -> int:
    """The value of white: 255 in a uint8 image, 1 in a float image."""
    return 255 if dtype == cp.uint8 else 1


def as_dtype(values: cp.ndarray, dtype) -> cp.ndarray:
    """Float values in the levels of ``dtype`` as an array of ``dtype``: rounded and limited for uint8."""
    if dtype != cp.uint8:
        return values.astype(dtype, copy=False)
    rounded = cp.rint(values)
    cp.clip(rounded, 0, 255, out=rounded)
    return rounded.astype(cp.uint8)
