"""Progress bars for long work: tqdm on standard error with the rate, hidden under --quiet or off a terminal."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

from tqdm import tqdm

from .console import Console


@contextlib.contextmanager
def progress_bar(console: Console, total: int | None, unit: str, description: str) -> Iterator[tqdm]:
    """A bar counting `unit`s (with their rate per second) towards `total` (None when unknown), shown for the
    block; the console's lines meanwhile go above it, each on a line of its own."""
    bar = tqdm(
        total=total,
        unit=unit,
        desc=description,
        file=console.err,
        leave=False,
        dynamic_ncols=True,
        disable=console.quiet or not console.err.isatty(),
    )
    if not bar.disable:
        console.bar_write = lambda line, stream: tqdm.write(line, file=stream)
    try:
        yield bar
    finally:
        console.bar_write = None
        bar.close()
