"""The CUDA layer of the CuPy stand-in: devices, streams and device memory pointers."""

from . import runtime
from .device import Device
from .memory import MemoryPointer
from .stream import Stream, get_current_stream

__all__ = ["Device", "MemoryPointer", "Stream", "get_current_stream", "runtime"]
