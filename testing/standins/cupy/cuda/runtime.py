"""The CUDA runtime calls the stand-in answers: a fixed number of devices and a per-thread current one."""

import operator
import threading

# Two devices, so that code choosing a device by ordinal can be exercised without a GPU.
_DEVICE_COUNT = 2

_ERROR_INVALID_DEVICE = 101
_ERROR_TEXT = {_ERROR_INVALID_DEVICE: ("cudaErrorInvalidDevice", "invalid device ordinal")}


class _CurrentDevice(threading.local):
    """As in CUDA, each host thread has its own current device, device 0 until it chooses another."""

    # A class default rather than a missing attribute: reading it is on every array's creation path.
    device = 0


_thread = _CurrentDevice()


class CUDARuntimeError(RuntimeError):
    """A failed CUDA runtime call; ``status`` is the cudaError_t code."""

    def __init__(self, status: int) -> None:
        self.status = status
        name, description = _ERROR_TEXT[status]
        super().__init__(f"{name}: {description}")

    def __reduce__(self):
        return type(self), (self.status,)


def getDeviceCount() -> int:
    return _DEVICE_COUNT


def getDevice() -> int:
    return _thread.device


# What the stand-in's devices say of themselves: the name as CUDA's device properties hold it (bytes).
_DEVICE_NAME = b"CuPy stand-in (CPU)"


def getDeviceProperties(device: int) -> dict:
    """Some of the properties CUDA reports for ``device`` ("name" as bytes, and "major" and "minor" of the compute capability); an ordinal
    without a device raises CUDARuntimeError."""
    device = operator.index(device)
    if not 0 <= device < _DEVICE_COUNT:
        raise CUDARuntimeError(_ERROR_INVALID_DEVICE)
    return {"name": _DEVICE_NAME, "major": 0, "minor": 0}


def setDevice(device: int) -> None:
    device = operator.index(device)
    if not 0 <= device < _DEVICE_COUNT:
        raise CUDARuntimeError(_ERROR_INVALID_DEVICE)
    _thread.device = device
