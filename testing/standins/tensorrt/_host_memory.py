"""IHostMemory: library-owned bytes (a serialized engine) that Python reads through the buffer protocol."""

import ctypes
import sys

from . import _binding
from ._enums import DataType


class IHostMemory(_binding.DeprecatedContext):
    """Handles library allocated memory that is accessible to the user, through Python's buffer protocol.

    ``bytes(memory)``, ``file.write(memory)`` and ``memoryview(memory)`` read it; it has no ``len``.
    """

    __module__ = _binding.MODULE

    def __init__(self) -> None:
        raise _binding.no_constructor(IHostMemory)

    @classmethod
    def _of(cls, data: bytes) -> "IHostMemory":
        memory = object.__new__(cls)
        # Writable, as the real buffer is; never resized, so its address stays put.
        memory._data = bytearray(data)
        return memory

    @property
    def dtype(self) -> DataType:
        return DataType._of(DataType.UINT8.value)

    @property
    def nbytes(self) -> int:
        return len(self._data)

    if sys.version_info >= (3, 12):

        def __buffer__(self, flags: int, /) -> memoryview:
            return memoryview(self._data)


def _export_buffers_before_312(cls) -> None:
    """Gives ``cls`` the C-level buffer protocol where Python classes cannot define ``__buffer__``.

    A class's buffer slots live in its heap type object; this fills the get-buffer slot with a C
    callback (made with ctypes) that describes the instance's bytes with PyBuffer_FillInfo.
    """
    fill_info = ctypes.pythonapi.PyBuffer_FillInfo
    fill_info.argtypes = (
        ctypes.c_void_p,
        ctypes.py_object,
        ctypes.c_void_p,
        ctypes.c_ssize_t,
        ctypes.c_int,
        ctypes.c_int,
    )
    fill_info.restype = ctypes.c_int

    def get_buffer(exporter, view, flags):
        data = exporter._data
        address = ctypes.addressof(ctypes.c_char.from_buffer(data)) if data else None
        return fill_info(view, exporter, address, len(data), 0, flags)

    callback = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p, ctypes.c_int)(get_buffer)
    # PyTypeObject.tp_as_buffer on 64-bit CPython 3.11; a heap type points it into itself.
    as_buffer = ctypes.c_void_p.from_address(id(cls) + 160).value
    if as_buffer is None or not id(cls) < as_buffer < id(cls) + type.__basicsize__:
        raise ImportError("cannot give IHostMemory the buffer protocol on this Python build")
    ctypes.c_void_p.from_address(as_buffer).value = ctypes.cast(callback, ctypes.c_void_p).value
    cls._get_buffer = callback


if sys.version_info < (3, 12):
    _export_buffers_before_312(IHostMemory)
