"""What the modules print: their set-up blocks once, on the terminal; their per-call lines counted, not shown.

Every detector and swapper prints a block describing itself when it is built, and TrtDetector prints
"TrtFaceDetection: Running forward pass..." on every call, so on every frame. The command lets the
blocks through (unless --quiet) and, while it works, takes standard output away from the modules:
their lines are counted and summed up in one line at the end.
"""

from __future__ import annotations

import collections
import contextlib
import io
from collections.abc import Iterator

from .console import Console, counted

# A summary names this many distinct lines at most; a model that prints more is unusual.
LINES_NAMED = 3


class _LineCounter(io.TextIOBase):
    """A text stream that counts each distinct line written to it."""

    def __init__(self) -> None:
        self.counts: collections.Counter[str] = collections.Counter()
        self._partial = ""

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        *lines, self._partial = (self._partial + text).split("\n")
        self.counts.update(lines)
        return len(text)


class ModuleOutput:
    def __init__(self, console: Console) -> None:
        self.console = console
        self._counter = _LineCounter()

    @contextlib.contextmanager
    def setting_up(self) -> Iterator[None]:
        """Around building the models: their blocks reach the command's standard output, or nowhere if quiet."""
        with contextlib.redirect_stdout(io.StringIO() if self.console.quiet else self.console.out):
            yield

    @contextlib.contextmanager
    def working(self) -> Iterator[None]:
        """Around the work: the modules' lines are counted instead of shown."""
        with contextlib.redirect_stdout(self._counter):
            yield

    def summary(self) -> str | None:
        """One line on what `working` kept off the terminal; None when the modules printed nothing."""
        counts = self._counter.counts
        if not counts:
            return None
        named = ", ".join(f'{count} × "{line}"' for line, count in counts.most_common(LINES_NAMED))
        others = len(counts) - LINES_NAMED
        more = f" and {counted(others, 'other line')}" if others > 0 else ""
        return (
            f"the models printed {counted(sum(counts.values()), 'line')} while working, kept off the terminal: "
            f"{named}{more}"
        )
