"""Outputs that appear whole or not at all: written beside their final path, renamed into it at the end; and the
folders they go into."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from pathlib import Path

from .errors import MediaError, describe


@contextlib.contextmanager
def atomic_output(path: Path) -> Iterator[Path]:
    """Yields a temporary path beside `path` to write to; renames it to `path` when the block ends normally.

    When the block raises, an interrupt included, the temporary file is removed and `path` is left as it
    was. The temporary name keeps the suffix, since the writers choose the file format by it. A file that the
    system will not let be written (a full disk, a read-only file system, no permission, a file size limit) is
    MediaError, naming `path`.
    """
    partial = path.with_name(f".{path.stem}.tessaro-{os.getpid()}.partial{path.suffix}")
    try:
        try:
            yield partial
            os.replace(partial, path)
        except OSError as error:
            raise MediaError(f"cannot write {path}: {describe(error)}") from None
    finally:
        # Where nothing could be written (a read-only file system), nothing is left to remove either; that
        # failure must not hide the one that ended the block.
        with contextlib.suppress(OSError):
            partial.unlink(missing_ok=True)


@contextlib.contextmanager
def output_folder(folder: Path) -> Iterator[Path]:
    """`folder` made (with its parents) for the block's outputs; MediaError where it cannot be, naming what is in
    its way. The folders made are removed again when the block raises and leaves them empty."""
    made = _make(folder)
    try:
        yield folder
    except BaseException:
        for made_folder in made:
            with contextlib.suppress(OSError):
                made_folder.rmdir()
        raise


def _make(folder: Path) -> list[Path]:
    """Makes `folder` and the parents it lacks; the folders made, the deepest first."""
    missing = []
    current = folder
    while not current.exists():
        missing.append(current)
        if current.parent == current:
            break
        current = current.parent
    if not current.is_dir():
        raise MediaError(f"cannot write into {folder}: {current} is a file, not a folder")
    for made in reversed(missing):
        try:
            made.mkdir()
        except FileExistsError:
            if not made.is_dir():
                raise MediaError(f"cannot write into {folder}: {made} is a file, not a folder") from None
        except OSError as error:
            raise MediaError(f"cannot make the folder {made}: {describe(error)}") from None
    return missing
