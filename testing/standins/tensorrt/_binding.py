"""How TensorRT's pybind11 bindings look from Python: type names, argument checks, caught callback errors."""

import operator
import os
import sys
import warnings

# The module the real classes live in, as their reprs and error messages name it.
MODULE = "tensorrt_bindings.tensorrt"


class BindingType(type):
    """Metaclass of the classes that Python code may subclass (loggers, progress monitors).

    As with pybind11, a subclass that overrides ``__init__`` must call the base ``__init__``.
    """

    def __call__(cls, *args, **kwargs):
        instance = super().__call__(*args, **kwargs)
        if not getattr(instance, "_base_initialized", False):
            bound = next(base for base in cls.__mro__ if base.__module__ == MODULE)
            raise TypeError(f"{MODULE}.{bound.__qualname__}.__init__() must be called when overriding __init__")
        return instance


def no_constructor(cls) -> TypeError:
    return TypeError(f"{MODULE}.{cls.__qualname__}: No constructor defined!")


def signature(*overloads: str):
    """Records a method's real pybind11 signatures (one per overload), for docs and argument errors."""

    def record(function):
        function._overloads = overloads
        # Methods read "name(self: ...) -> type"; constructors are given as "Class(args)".
        lines = [f"{function.__name__}{text}" if text.startswith("(") else text for text in overloads]
        if len(lines) > 1:
            lines = [f"{function.__name__}(*args, **kwargs)", "Overloaded function.", ""] + [
                f"{number}. {line}" for number, line in enumerate(lines, 1)
            ]
        function.__doc__ = "\n".join(lines) + ("\n\n" + function.__doc__ if function.__doc__ else "")
        return function

    return record


def incompatible(function, *arguments, constructor: bool = False) -> TypeError:
    """The TypeError pybind11 raises when no overload of ``function`` accepts ``arguments``.

    For a constructor the arguments exclude ``self`` and each overload reads ``Class(args)``.
    """
    kind = "constructor" if constructor else "function"
    lines = [f"{function.__name__}(): incompatible {kind} arguments. The following argument types are supported:"]
    lines += [f"    {number}. {text}" for number, text in enumerate(function._overloads, 1)]
    invoked = ", ".join(_repr(argument) for argument in arguments)
    return TypeError("\n".join(lines) + f"\n\nInvoked with: {invoked}")


def incompatible_setter(owner: str, value_type: str, instance, value) -> TypeError:
    """The TypeError pybind11 raises when a property setter of class ``owner`` is given the wrong type."""
    return TypeError(
        "(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. (self: {MODULE}.{owner}, arg0: {value_type}) -> None\n\n"
        f"Invoked with: {_repr(instance)}, {_repr(value)}"
    )


def _repr(value) -> str:
    try:
        return repr(value)
    except Exception:
        return "<repr raised Error>"


def integer(value, *, bits: int = 64, signed: bool = True):
    """``value`` as pybind11 converts it to a C++ integer, or None where pybind11 refuses it.

    Floats are refused; anything with ``__index__`` is taken, and then anything with ``__int__``.
    """
    if isinstance(value, float):
        return None
    try:
        number = operator.index(value)
    except TypeError:
        if not hasattr(type(value), "__int__"):
            return None
        try:
            number = int(value)
        except Exception:
            return None
    low, high = (-(1 << (bits - 1)), 1 << (bits - 1)) if signed else (0, 1 << bits)
    return number if low <= number < high else None


def text(value):
    """``value`` as pybind11 converts it to a C++ string (from str or bytes), or None."""
    if isinstance(value, str):
        return value
    if isinstance(value, bytes):
        try:
            return value.decode()
        except UnicodeDecodeError:
            return None
    return None


def buffer_bytes(value):
    """The bytes of an object that exposes the buffer protocol, or None; a str is no buffer."""
    if isinstance(value, str):
        return None
    try:
        with memoryview(value) as view:
            return view.tobytes()
    except TypeError:
        return None


def print_caught(callback: str, error: BaseException) -> None:
    """Reports an exception raised in a Python callback as the bindings do, on the C-level stderr."""
    message = f"[ERROR] Exception caught in {callback}(): {_what(error)}\n"
    sys.stderr.flush()
    os.write(2, message.encode(errors="backslashreplace"))


def _what(error: BaseException) -> str:
    """The text of a C++ exception that carries a Python error, as pybind11 writes it."""
    if isinstance(error, _CppError):
        return str(error)
    text = str(error) or "<EMPTY MESSAGE>"
    frames = []
    trace = error.__traceback__
    while trace is not None and trace.tb_next is not None:
        trace = trace.tb_next
    frame = trace.tb_frame if trace is not None else None
    while frame is not None:
        frames.append(f"  {frame.f_code.co_filename}({frame.f_lineno}): {frame.f_code.co_name}\n")
        frame = frame.f_back
    if frames:
        text += "\n\nAt:\n" + "".join(frames)
    return f"{type(error).__name__}: {text}"


class _CppError(Exception):
    """An error the bindings raise in C++ (not from Python code), such as a pure virtual call."""


def pure_virtual(class_name: str, method: str) -> _CppError:
    return _CppError(f'Tried to call pure virtual function "{class_name}::{method}"')


def cast_error(value) -> _CppError:
    """pybind11's error for a Python value that a C++ callback result cannot be made from."""
    return _CppError(
        f"Unable to cast Python instance of type {type(value)} to C++ type '?' "
        "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
    )


def python_override(instance, name: str, base_function):
    """The method a Python subclass defines in place of ``base_function``, or None, as pybind11 finds it."""
    found = getattr(instance, name, None)
    if found is None or getattr(found, "__func__", None) is base_function:
        return None
    return found


class DeprecatedContext:
    """``with`` support that the real package installs on its main types, deprecated."""

    __slots__ = ()

    def __enter__(self):
        warnings.warn(
            "Context managers for TensorRT types are deprecated. "
            "Memory will be freed automatically when the reference count reaches 0.",
            DeprecationWarning,
            # Raised by compiled code in the real library, so the warning names the caller's line.
            stacklevel=2,
        )
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        """
        Context managers are deprecated and have no effect. Objects are automatically freed when
        the reference count reaches 0.
        """
