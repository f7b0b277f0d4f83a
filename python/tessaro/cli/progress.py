"""Progress bars for long work: tqdm on standard error with the rate, hidden under --quiet or off a terminal."""

from __future__ import annotations

from tqdm import tqdm

from .console import Console


def progress_bar(console: Console, total: int | None, unit: str, description: str) -> tqdm:
    """A bar counting `unit`s (with their rate per second) towards `total` (None when unknown)."""
    return tqdm(
        total=total,
        unit=unit,
        desc=description,
        file=console.err,
        leave=False,
        dynamic_ncols=True,
        disable=console.quiet or not console.err.isatty(),
    )
