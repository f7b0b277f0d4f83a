"""The command's own lines: results on standard output, warnings and errors on standard error."""

from __future__ import annotations

import sys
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

    def say(self, line: str) -> None:
        if not self.quiet:
            print(line, file=self.out, flush=True)

    def warn(self, line: str) -> None:
        print(f"{PROGRAM}: warning: {line}", file=self.err, flush=True)

    def error(self, line: str) -> None:
        print(f"{PROGRAM}: error: {line}", file=self.err, flush=True)


def counted(number: int, thing: str) -> str:
    """ "1 face", "2 faces"."""
    return f"{number} {thing}" if number == 1 else f"{number} {thing}s"
