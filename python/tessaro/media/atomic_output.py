"""Outputs that appear whole or not at all: written beside their final path, renamed into it at the end."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from pathlib import Path


@contextlib.contextmanager
def atomic_output(path: Path) -> Iterator[Path]:
    """Yields a temporary path beside `path` to write to; renames it to `path` when the block ends normally.

    When the block raises, an interrupt included, the temporary file is removed and `path` is left as it
    was. The temporary name keeps the suffix, since the writers choose the file format by it.
    """
    partial = path.with_name(f".{path.stem}.tessaro-{os.getpid()}.partial{path.suffix}")
    try:
        yield partial
        os.replace(partial, path)
    finally:
        partial.unlink(missing_ok=True)
