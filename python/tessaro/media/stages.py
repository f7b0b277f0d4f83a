"""Three stages that overlap: items drawn in one thread, worked on in the caller's, finished in a third.

A video's frames are decoded (and converted) ahead of the face work, and the frames done are converted and
encoded behind it, so that a frame's three steps run at once for three batches; the queues between the stages
are short, so that no stage runs far ahead of the others and memory stays bounded. Order is kept: one thread
draws, one works, one finishes, in turn.
"""

from __future__ import annotations

import queue
import threading
from collections.abc import Callable, Iterable
from typing import TypeVar

Item = TypeVar("Item")
Result = TypeVar("Result")

# Batches waiting between two stages: one ready while one is worked on smooths out uneven batches.
DEPTH = 2
# How often a waiting stage looks whether another has stopped the run, in seconds.
POLL_SECONDS = 0.05


class _Stopped(Exception):
    """Another stage ended the run."""


class _Run:
    def __init__(self) -> None:
        self.stop = threading.Event()
        self.errors: list[BaseException] = []

    def fail(self, error: BaseException) -> None:
        self.errors.append(error)
        self.stop.set()

    def put(self, line: queue.Queue, entry) -> None:
        while True:
            try:
                line.put(entry, timeout=POLL_SECONDS)
                return
            except queue.Full:
                if self.stop.is_set():
                    raise _Stopped from None

    def get(self, line: queue.Queue):
        while True:
            try:
                return line.get(timeout=POLL_SECONDS)
            except queue.Empty:
                if self.stop.is_set():
                    raise _Stopped from None


_END = object()


def run_in_stages(
    items: Iterable[Item], work: Callable[[Item], Result], finish: Callable[[Result], None], *, depth: int = DEPTH
) -> None:
    """Each item of `items` through `work`, then its result through `finish`, in order.

    `items` is drawn in a thread of its own and `finish` runs in another; `work` runs in the calling thread (so a
    Ctrl-C lands there). The first error of any stage ends the run: the other stages stop at their next item, and
    the error is raised here once both threads have ended (an error of the caller's own stage before any other).
    """
    run = _Run()
    ahead: queue.Queue = queue.Queue(depth)
    behind: queue.Queue = queue.Queue(depth)

    def draw() -> None:
        source = iter(items)
        try:
            for item in source:
                run.put(ahead, item)
            run.put(ahead, _END)
        except _Stopped:
            pass
        except BaseException as error:
            run.fail(error)
        finally:
            # A generator's own clean-up runs in the thread that drew from it.
            close = getattr(source, "close", None)
            if close is not None:
                close()

    def finish_all() -> None:
        try:
            while (result := run.get(behind)) is not _END:
                finish(result)
        except _Stopped:
            pass
        except BaseException as error:
            run.fail(error)

    threads = [
        threading.Thread(target=draw, name="tessaro-stage-draw", daemon=True),
        threading.Thread(target=finish_all, name="tessaro-stage-finish", daemon=True),
    ]
    for thread in threads:
        thread.start()
    try:
        try:
            while (item := run.get(ahead)) is not _END:
                run.put(behind, work(item))
            run.put(behind, _END)
        except _Stopped:
            pass
        except BaseException as error:
            run.errors.insert(0, error)
            run.stop.set()
    finally:
        for thread in threads:
            _join(thread, run)
    if run.errors:
        raise run.errors[0]


def _join(thread: threading.Thread, run: _Run) -> None:
    """Waits for `thread`; a Ctrl-C meanwhile stops the run and is raised once the thread has ended."""
    while thread.is_alive():
        try:
            thread.join(POLL_SECONDS)
        except BaseException as error:
            run.errors.insert(0, error)
            run.stop.set()
