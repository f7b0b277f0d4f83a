"""Outputs that appear whole or not at all: written beside their final path, renamed into it at the end; the
folders they go into; and what runs that died left of them.

A run holds a lock (``flock``) on each of its half-written files and scratch folders while it writes them, so that
a later run tells those of a live run, which it leaves alone, from those of a run that was killed, which it removes.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import shutil
from collections.abc import Iterator
from pathlib import Path

from .errors import MediaError, describe

# Between an output's name and the writer's process number in the hidden names of half-written files and folders.
_MARK = ".tessaro-"
_SCRATCH_LOCK = "lock"


@contextlib.contextmanager
def atomic_output(path: Path) -> Iterator[Path]:
    """Yields a temporary path beside `path` to write to; renames it to `path` when the block ends normally.

    When the block raises, an interrupt included, the temporary file is removed and `path` is left as it
    was. The temporary name keeps the suffix, since the writers choose the file format by it. A file that the
    system will not let be written (a full disk, a read-only file system, no permission, a file size limit) is
    MediaError, naming `path`.
    """
    partial = path.with_name(f".{path.stem}{_MARK}{os.getpid()}.partial{path.suffix}")
    lock = None
    try:
        try:
            lock = _locked(partial)
            yield partial
            os.replace(partial, path)
        except OSError as error:
            raise MediaError(f"cannot write {path}: {describe(error)}") from None
    finally:
        # Where nothing could be written (a read-only file system), nothing is left to remove either; that
        # failure must not hide the one that ended the block.
        with contextlib.suppress(OSError):
            partial.unlink(missing_ok=True)
        if lock is not None:
            os.close(lock)


@contextlib.contextmanager
def scratch_folder(target: Path) -> Iterator[Path]:
    """A hidden folder beside `target` for the parts of its output, removed after the block however it ends."""
    folder = target.parent / f".{target.name}{_MARK}{os.getpid()}.segments"
    try:
        folder.mkdir(parents=True, exist_ok=True)
        lock = _locked(folder / _SCRATCH_LOCK)
    except OSError as error:
        raise MediaError(f"cannot write {target}: {describe(error)}") from None
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        os.close(lock)


def remove_leftovers(folder: Path) -> list[Path]:
    """The half-written files and scratch folders in `folder` of runs that ended before they finished (a killed
    process holds no lock), removed; those of runs still at work are left alone."""
    removed = []
    with contextlib.suppress(OSError):
        for entry in folder.glob(f".*{_MARK}*"):
            lock_path = entry / _SCRATCH_LOCK if entry.is_dir() else entry
            if _unclaimed(lock_path):
                if entry.is_dir():
                    shutil.rmtree(entry, ignore_errors=True)
                else:
                    entry.unlink(missing_ok=True)
                removed.append(entry)
    return removed


def _locked(path: Path) -> int:
    """A descriptor of `path` (made if need be) holding its lock: released when the descriptor is closed, or when
    the process ends, however it ends."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    return descriptor


def _unclaimed(path: Path) -> bool:
    """Whether no process holds the lock of `path` (a lock file that is missing is a folder half made: unclaimed
    too)."""
    try:
        descriptor = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(descriptor)


@contextlib.contextmanager
def output_folder(folder: Path) -> Iterator[Path]:
    """`folder` made (with its parents) for the block's outputs, cleared of what runs that died left in it;
    MediaError where it cannot be made, naming what is in its way. The folders made are removed again when the
    block raises and leaves them empty."""
    made = _make(folder)
    remove_leftovers(folder)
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
