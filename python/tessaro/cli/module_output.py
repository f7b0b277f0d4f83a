"""What the modules print, off the terminal unless --verbose: their set-up blocks, and the per-call lines counted.

Every detector and swapper prints a block describing itself when it is built, and TrtDetector prints
"TrtFaceDetection: Running forward pass..." on every call, so on every frame. The command takes standard output
away from the modules: the blocks go nowhere and the per-call lines are counted and summed up in one line at the
end, unless --verbose lets everything through. The lines of a TensorRT engine build, which takes minutes, are shown
either way (unless --quiet): they say what the wait is for.
"""

from __future__ import annotations

import collections
import contextlib
import io
from collections.abc import Iterator
from typing import TextIO

from .console import Console, counted

# A summary names this many distinct lines at most; a model that prints more is unusual.
LINES_NAMED = 3
# The beginnings of the lines that lumigrid prints about an engine build.
ENGINE_BUILD_LINES = (
    "Building a TensorRT engine",
    "TensorRT engine ",
    "Waiting for another build of the TensorRT engine",
    "Removed ",
)


class _LineCounter(io.TextIOBase):
    """A text stream that counts each distinct line written to it, and passes those `passed` lets through to
    `through`."""

    def __init__(self, through: TextIO | None = None, passed=lambda line: False) -> None:
        self.counts: collections.Counter[str] = collections.Counter()
        self._through = through
        self._passed = passed
        self._partial = ""

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        *lines, self._partial = (self._partial + text).split("\n")
        for line in lines:
            if self._through is not None and self._passed(line):
                print(line, file=self._through, flush=True)
            else:
                self.counts[line] += 1
        return len(text)


class ModuleOutput:
    def __init__(self, console: Console, verbose: bool = False) -> None:
        self.console = console
        self.verbose = verbose
        self._counter = _LineCounter()

    @contextlib.contextmanager
    def setting_up(self) -> Iterator[None]:
        """Around building the models: their blocks reach the command's standard output with --verbose, else
        nowhere but for the lines of an engine build; nothing at all under --quiet."""
        target: io.TextIOBase | TextIO
        if self.console.quiet:
            target = io.StringIO()
        elif self.verbose:
            target = self.console.out
        else:
            target = _LineCounter(self.console.out, lambda line: line.startswith(ENGINE_BUILD_LINES))
        with contextlib.redirect_stdout(target):
            yield

    @contextlib.contextmanager
    def working(self) -> Iterator[None]:
        """Around the work: the modules' lines are counted instead of shown (shown with --verbose)."""
        with contextlib.redirect_stdout(self.console.out if self.verbose and not self.console.quiet else self._counter):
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
