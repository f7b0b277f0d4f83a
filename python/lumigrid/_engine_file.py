"""The engine file on disk: one builder at a time per engine path, and the temporary file a build writes.

A lock file beside the engine (``.m.trt.lock``) holds builders of the same engine apart, across
threads and processes. Each build writes into a temporary file of its own beside the engine
(``.m.trt.<pid>.<random>.tmp``), made before the build starts and locked while its builder lives, so
that a build that died is told from a live one by its lock alone.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import re
import secrets
import threading

# Engine path -> the lock of this process's builders of it: threads wait here rather than on the file.
_thread_locks: dict[str, threading.Lock] = {}
_thread_locks_guard = threading.Lock()


def file_identity(path: str):
    """What tells one file at ``path`` from another written there later; None if there is none."""
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return None
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns


@contextlib.contextmanager
def one_builder_at_a_time(engine_path: str, on_wait):
    """Holds the engine's lock across threads and processes; calls ``on_wait()`` first if it must wait."""
    folder, name = _folder_and_name(engine_path)
    with _thread_lock(os.path.join(os.path.realpath(folder), name), on_wait):
        lock_path = os.path.join(folder, f".{name}.lock")
        with naming_the_engine(engine_path):
            descriptor = _locked_file(lock_path, on_wait)
        try:
            yield
        finally:
            # Removed while still held: a builder that opened it meanwhile finds it gone and opens a new one.
            with contextlib.suppress(OSError):
                os.unlink(lock_path)
            os.close(descriptor)


@contextlib.contextmanager
def _thread_lock(key: str, on_wait):
    with _thread_locks_guard:
        lock = _thread_locks.setdefault(key, threading.Lock())
    if not lock.acquire(blocking=False):
        on_wait()
        lock.acquire()
    try:
        yield
    finally:
        lock.release()


def _locked_file(path: str, on_wait) -> int:
    """A descriptor holding an exclusive lock on the file that is at ``path`` once the lock is held."""
    waited = False
    while True:
        descriptor = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if not waited:
                    on_wait()
                    waited = True
                fcntl.flock(descriptor, fcntl.LOCK_EX)
            if _same_file(descriptor, path):
                return descriptor
        except BaseException:
            os.close(descriptor)
            raise
        os.close(descriptor)


def _same_file(descriptor: int, path: str) -> bool:
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(descriptor)
    return (held.st_dev, held.st_ino) == (status.st_dev, status.st_ino)


def remove_dead_builds(engine_path: str) -> list[str]:
    """Removes the temporary files of this engine whose builders died; returns their paths.

    Call it holding the engine's lock. A file whose builder lives is locked by it and stays.
    """
    folder, name = _folder_and_name(engine_path)
    temporary_name = re.compile(rf"\.{re.escape(name)}\.\d+\.[0-9a-f]{{8}}\.tmp")
    try:
        candidates = [entry for entry in os.listdir(folder) if temporary_name.fullmatch(entry)]
    except OSError:
        return []
    removed = []
    for entry in candidates:
        path = os.path.join(folder, entry)
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.unlink(path)
            removed.append(path)
        except OSError:
            pass
        finally:
            os.close(descriptor)
    return removed


class TemporaryEngine:
    """The file a build writes its engine into, beside the engine, then renames into place.

    Made (and locked) before the build, with room for ``expected_size`` bytes taken on the disk, so
    that a folder the engine cannot be written to fails the build before TensorRT starts.
    """

    def __init__(self, engine_path: str, expected_size: int) -> None:
        self.engine_path = engine_path
        folder, name = _folder_and_name(engine_path)
        self.folder = folder
        self.path = os.path.join(folder, f".{name}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
        with naming_the_engine(engine_path):
            descriptor = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            self._file = os.fdopen(descriptor, "r+b")
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                _reserve(descriptor, expected_size)
            except BaseException:
                self.discard()
                raise

    def commit(self, engine) -> int:
        """Writes the serialized engine and renames it into place; returns its size.

        A reader sees the old engine file or the whole new one, never part of one.
        """
        data = memoryview(engine)
        with naming_the_engine(self.engine_path):
            self._file.seek(0)
            self._file.write(data)
            self._file.truncate()
            self._file.flush()
            os.fsync(self._file.fileno())
            os.replace(self.path, self.engine_path)
        self._file.close()
        _sync_folder(self.folder)
        return data.nbytes

    def discard(self) -> None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)
        self._file.close()


def _reserve(descriptor: int, size: int) -> None:
    """Takes ``size`` bytes on the disk: a full disk or a file size limit fails here, not after the build."""
    if size <= 0:
        return
    try:
        os.posix_fallocate(descriptor, 0, size)
    except OSError as error:
        # A file system that cannot allocate ahead will tell when the engine is written.
        if error.errno not in (errno.EOPNOTSUPP, errno.EINVAL):
            raise


@contextlib.contextmanager
def naming_the_engine(engine_path: str):
    """Raises a file error of writing the engine again, of the same class and errno, naming the engine and
    its folder: the temporary or lock file it met would tell the caller nothing."""
    try:
        yield
    except OSError as error:
        folder, _ = _folder_and_name(engine_path)
        message = f"Cannot write the TensorRT engine {engine_path} in the folder {folder}: {error.strerror or error}"
        if error.errno is None:
            raise type(error)(message) from error
        raise type(error)(error.errno, message) from error


def _folder_and_name(engine_path: str) -> tuple[str, str]:
    return os.path.dirname(os.path.abspath(engine_path)), os.path.basename(engine_path)


def _sync_folder(folder: str) -> None:
    # Makes the rename itself durable; file systems that cannot sync a folder lose nothing else by it.
    with contextlib.suppress(OSError):
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
