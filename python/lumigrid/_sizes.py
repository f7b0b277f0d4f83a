"""Image sizes as OpenCV takes them: (width, height) in pixels."""

from __future__ import annotations

import operator


def pixel_size(size) -> tuple[int, int]:
    """``size`` as (width, height), two integers of at least one pixel; TypeError or ValueError when it is not."""
    try:
        width, height = (operator.index(n) for n in size)
    except (TypeError, ValueError):
        raise TypeError(f"size must be (width, height), two integers, not {size!r}") from None
    if width < 1 or height < 1:
        raise ValueError(f"size {size!r} must be at least one pixel wide and high")
    return width, height
