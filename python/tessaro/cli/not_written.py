"""The line that ends a run in which some inputs were not written: how many, and which."""

from __future__ import annotations

from pathlib import Path

from .console import counted
from .errors import CommandError

# The inputs a line names; the rest are counted.
INPUTS_NAMED = 10


def named(paths: list[Path]) -> str:
    names = ", ".join(str(path) for path in paths[:INPUTS_NAMED])
    return names + (f" and {len(paths) - INPUTS_NAMED} more" if len(paths) > INPUTS_NAMED else "")


def not_written(failed: list[Path], total: int) -> CommandError:
    """The error for a run that wrote every input it could but `failed` (each said as it failed)."""
    return CommandError(f"{len(failed)} of {counted(total, 'image')} not written (each is said above): {named(failed)}")
