"""ILogger and Logger, and how the library hands its messages to the logger it was given."""

import os
import sys
import time

from . import _binding
from ._enums import Enum

_SEVERITY_TYPE = f"{_binding.MODULE}.ILogger.Severity"


class Severity(Enum, values=dict(INTERNAL_ERROR=0, ERROR=1, WARNING=2, INFO=3, VERBOSE=4), qualname="ILogger.Severity"):
    """The severity corresponding to a log message."""

    _arithmetic = True


_LETTERS = {0: "F", 1: "E", 2: "W", 3: "I", 4: "V"}


class ILogger(_binding.DeprecatedContext, metaclass=_binding.BindingType):
    """Abstract base Logger class for the Builder, ICudaEngine and Runtime.

    A custom logger subclasses it, calls ``trt.ILogger.__init__(self)`` in its ``__init__`` and
    overrides ``log(self, severity, msg)``; it then receives every message, whatever its severity.
    """

    __module__ = _binding.MODULE
    Severity = Severity
    INTERNAL_ERROR = Severity.INTERNAL_ERROR
    ERROR = Severity.ERROR
    WARNING = Severity.WARNING
    INFO = Severity.INFO
    VERBOSE = Severity.VERBOSE

    @_binding.signature(f"(self: {_binding.MODULE}.ILogger) -> None")
    def __init__(self) -> None:
        self._base_initialized = True

    @_binding.signature(f"(self: {_binding.MODULE}.ILogger, severity: {_SEVERITY_TYPE}, msg: str) -> None")
    def log(self, severity, msg) -> None:
        """Logs a message. This function must be overridden by a derived class."""
        if not isinstance(severity, Severity) or _binding.text(msg) is None:
            raise _binding.incompatible(ILogger.log, self, severity, msg)
        # Called from Python, the base method is the pure virtual function itself.
        _binding.print_caught("log", _binding.pure_virtual("ILogger", "log"))


class Logger(ILogger):
    """Logger for the Builder, ICudaEngine and Runtime; writes messages of at least ``min_severity`` to stdout."""

    __module__ = _binding.MODULE

    @_binding.signature(f"{_binding.MODULE}.Logger(min_severity: {_SEVERITY_TYPE} = <Severity.WARNING: 2>)")
    def __init__(self, min_severity=Severity.WARNING) -> None:
        if not isinstance(min_severity, Severity):
            raise _binding.incompatible(Logger.__init__, min_severity, constructor=True)
        super().__init__()
        self._min_severity = min_severity.value

    @property
    def min_severity(self) -> Severity:
        return Severity._of(self._min_severity)

    @min_severity.setter
    def min_severity(self, value) -> None:
        if not isinstance(value, Severity):
            raise _binding.incompatible_setter("Logger", _SEVERITY_TYPE, self, value)
        self._min_severity = value.value

    @_binding.signature(f"(self: {_binding.MODULE}.Logger, severity: {_SEVERITY_TYPE}, msg: str) -> None")
    def log(self, severity, msg) -> None:
        """Logs a message to stdout if it is at least as severe as ``min_severity``."""
        text = _binding.text(msg)
        if not isinstance(severity, Severity) or text is None:
            raise _binding.incompatible(Logger.log, self, severity, msg)
        self._write(severity.value, text)

    def _write(self, severity: int, msg: str) -> None:
        # The real logger writes with C++ streams: to file descriptor 1, past any sys.stdout
        # replacement. Python's buffered output goes first, so that lines keep their order.
        if severity > self._min_severity:
            return
        stamp = time.strftime("%m/%d/%Y-%H:%M:%S")
        line = f"[{stamp}] [TRT] [{_LETTERS[severity]}] {msg}\n"
        sys.stdout.flush()
        data = line.encode(errors="backslashreplace")
        while data:
            data = data[os.write(1, data) :]


def deliver(logger: ILogger, severity: int, message: str) -> None:
    """Hands one of the library's messages to ``logger``, as the C++ library calls ILogger::log.

    The built-in Logger writes it itself (a Python override of its ``log`` is not called, as the
    real one has no hook for it); any other logger's Python ``log`` receives every message, and
    whatever that raises is reported and swallowed.
    """
    if isinstance(logger, Logger):
        logger._write(severity, message)
        return
    override = _binding.python_override(logger, "log", ILogger.log)
    if override is None:
        _binding.print_caught("log", _binding.pure_virtual("ILogger", "log"))
        return
    try:
        override(Severity._of(severity), message)
    except Exception as error:
        _binding.print_caught("log", error)


def error(logger: ILogger, message: str) -> None:
    deliver(logger, Severity.ERROR.value, message)


def warning(logger: ILogger, message: str) -> None:
    deliver(logger, Severity.WARNING.value, message)


def info(logger: ILogger, message: str) -> None:
    deliver(logger, Severity.INFO.value, message)


def api_usage_error(logger: ILogger, call: str, condition: str, detail: str) -> None:
    """An error as TensorRT reports a call whose parameters fail its checks."""
    error(logger, f"{call}: Error Code 3: API Usage Error (Parameter check failed, condition: {condition}. {detail})")
