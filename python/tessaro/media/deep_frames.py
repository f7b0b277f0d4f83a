"""Video frames of more than 8 bits a colour: the pixels the face work left alone keep the input's own values.

The face work sees 8-bit BGR. A 10- or 12-bit frame that went there and back would come out with every pixel
rounded to 8 bits, its gradients banded, though only the faces changed. So where the output is in the input's
own pixel format, each plane of the encoded frame takes the decoded frame's values except where a pixel
changed (a colour sample shared by several pixels is new where any of them changed).
"""

from __future__ import annotations

import av
import numpy as np


def is_deep(frame: av.VideoFrame) -> bool:
    """Whether `frame` holds more than 8 bits a colour, in planes of one colour each (as yuv420p10le does)."""
    components = frame.format.components
    planar = len(frame.planes) == len(components) and all(c.plane == i for i, c in enumerate(components))
    return planar and max(component.bits for component in components) > 8


def keep_unchanged_pixels(frame: av.VideoFrame, original: av.VideoFrame, changed: np.ndarray) -> None:
    """`frame` (of `original`'s pixel format and size) given `original`'s values wherever `changed`, an
    (H, W) mask of the pixels the face work changed, is False."""
    height, width = changed.shape
    dtype = np.dtype(">u2" if original.format.name.endswith("be") else "<u2")
    for plane, source in zip(frame.planes, original.planes, strict=True):
        new, old = _samples(plane, dtype), _samples(source, dtype)
        rows, columns = -(-height // plane.height), -(-width // plane.width)
        # Each sample covers a block of rows x columns pixels (the last ones cut by the frame's edge).
        covered = np.zeros((plane.height * rows, plane.width * columns), dtype=bool)
        covered[:height, :width] = changed
        new_there = covered.reshape(plane.height, rows, plane.width, columns).any(axis=(1, 3))
        np.copyto(new, old, where=~new_there)


def _samples(plane, dtype: np.dtype) -> np.ndarray:
    """A plane of 16-bit samples as a writable (height, width) view, without the padding of its rows."""
    rows = np.frombuffer(plane, dtype=dtype).reshape(plane.height, plane.line_size // dtype.itemsize)
    return rows[:, : plane.width]
