"""The command's own lines: results on standard output, warnings and errors on standard error."""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import TextIO

PROGRAM = "tessaro"


class Console:
    """Where the command's lines go, fixed when the command starts.

    The streams are taken once, so that the command's lines reach the terminal while the modules'
    per-frame lines are redirected away from it. `quiet` silences the results, never a warning or an error.
    """

    def __init__(self, quiet: bool = False, out: TextIO | None = None, err: TextIO | None = None) -> None:
        self.quiet = quiet
        self.out = out if out is not None else sys.stdout
        self.err = err if err is not None else sys.stderr
        # While a progress bar shows, lines go through it, so that each gets a line of its own above the bar.
        self.bar_write: Callable[[str, TextIO], None] | None = None

    def say(self, line: str) -> None:
        if not self.quiet:
            self._write(line, self.out)

    def warn(self, line: str) -> None:
        self._write(f"{PROGRAM}: warning: {line}", self.err)

    def error(self, line: str) -> None:
        self._write(f"{PROGRAM}: error: {line}", self.err)

    def _write(self, line: str, stream: TextIO) -> None:
        if self.bar_write is not None:
            self.bar_write(line, stream)
        else:
            print(line, file=stream, flush=True)


def counted(number: int, thing: str) -> str:
    """ "1 face", "2 faces"."""
    return f"{number} {thing}" if number == 1 else f"{number} {thing}s"
