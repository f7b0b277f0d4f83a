"""The logger that tessaro and lumigrid give TensorRT: it writes messages as TensorRT's own logger does and
keeps the latest, so that a failure TensorRT reports only by a return value can say why."""

from __future__ import annotations

import sys
import threading
import time
from collections import deque

# TensorRT's severities, most severe first (INTERNAL_ERROR, ERROR, WARNING, INFO, VERBOSE), by their letter.
_LETTERS = "FEWIV"
# Enough for every message of a failed call; older ones are dropped so that a long-lived logger stays small.
_KEPT_MESSAGES = 200

_classes: dict[int, tuple[object, type]] = {}
_shared: dict[int, tuple[object, object]] = {}
_lock = threading.Lock()


def recording_logger(trt, min_severity=None):
    """A new recording logger for the TensorRT module `trt`, at `min_severity` (warning by default).

    It is an instance of `trt.ILogger`, made from whichever TensorRT module is in use, so that the real
    library and its stand-in alike accept it wherever they take a logger.
    """
    logger_class = _logger_class(trt)
    return logger_class(trt.ILogger.WARNING if min_severity is None else min_severity)


def shared_logger(trt):
    """The one recording logger, at warning severity, that every builder and runtime of `trt` gets.

    TensorRT keeps the first logger it is given for the whole process and sends what it logs outside any
    one object there (it warns when a later builder or runtime brings another), so a logger per object
    would miss the messages that explain its own failures.
    """
    with _lock:
        known = _shared.get(id(trt))
        if known is not None and known[0] is trt:
            return known[1]
    logger = recording_logger(trt)
    with _lock:
        known = _shared.get(id(trt))
        if known is None or known[0] is not trt:
            known = (trt, logger)
            _shared[id(trt)] = known
        return known[1]


def _logger_class(trt) -> type:
    with _lock:
        known = _classes.get(id(trt))
        if known is None or known[0] is not trt:
            known = (trt, _make_logger_class(trt.ILogger))
            _classes[id(trt)] = known
        return known[1]


def _make_logger_class(base: type) -> type:
    class RecordingLogger(base):
        """Writes each message at `min_severity` or more severe to standard output, in TensorRT's format, and
        keeps it with the thread that logged it. `count` numbers the messages seen; `describe_since(count)` tells
        what the calling thread logged after."""

        def __init__(self, min_severity) -> None:
            # As TensorRT's own examples call it: the base class's constructor, named.
            base.__init__(self)  # type: ignore[misc]
            self.min_severity = min_severity
            self.count = 0
            self.messages: deque[tuple[int, int, object, str]] = deque(maxlen=_KEPT_MESSAGES)
            # Numbering and keeping are one step: two threads logging at once must not share a number.
            self._numbering = threading.Lock()

        # TensorRT calls this from its own threads too and swallows what it raises: it must not fail.
        def log(self, severity, msg) -> None:
            if int(severity) > int(self.min_severity):
                return
            with self._numbering:
                self.count += 1
                self.messages.append((self.count, threading.get_ident(), severity, msg))
            _write(severity, msg)

        def messages_since(self, count: int) -> list[str]:
            """The messages the calling thread logged after the first `count` of all threads, each as "[E] text".

            TensorRT logs a refusal on the thread whose call it refuses; the logger is the whole process's, so
            the messages of calls on other threads in the meantime belong to those calls.
            """
            thread = threading.get_ident()
            with self._numbering:
                kept = list(self.messages)
            return [
                f"[{_letter(severity)}] {text}"
                for number, logged_by, severity, text in kept
                if number > count and logged_by == thread
            ]

        def describe_since(self, count: int) -> str:
            """What the calling thread logged after the first `count` messages, as a clause for an error message."""
            messages = self.messages_since(count)
            if not messages:
                return "TensorRT logged nothing"
            return "TensorRT logged: " + "; ".join(messages)

    RecordingLogger.__qualname__ = RecordingLogger.__name__
    RecordingLogger.__module__ = __name__
    return RecordingLogger


def _letter(severity) -> str:
    index = int(severity)
    return _LETTERS[index] if 0 <= index < len(_LETTERS) else "?"


def _write(severity, msg: str) -> None:
    stream = sys.stdout
    if stream is None:
        return
    stamp = time.strftime("%m/%d/%Y-%H:%M:%S")
    try:
        stream.write(f"[{stamp}] [TRT] [{_letter(severity)}] {msg}\n")
        stream.flush()
    except (OSError, ValueError):
        # A closed or broken standard output must not lose the message for the error that reports it.
        pass
