"""cupy.cuda.Device: a device ordinal, checked only when the device is made current."""

import threading

from . import runtime

# What every stand-in device reports as its compute capability: 0.0, which no NVIDIA GPU has, so that
# whatever is keyed by the capability (a cache of built engines) never mixes stand-in and real GPUs.
_COMPUTE_CAPABILITY = "00"


class _EnteredDevices(threading.local):
    """For one host thread, the device that was current before each open ``with Device(...)`` block."""

    def __init__(self) -> None:
        self.previous: list[int] = []


_entered = _EnteredDevices()


class Device:
    """A CUDA device; as a context manager it is current inside the block and the previous one after.

    Devices compare by ordinal and, as in CuPy, are not hashable.
    """

    def __init__(self, device=None) -> None:
        self.id = runtime.getDevice() if device is None else int(device)

    def __int__(self) -> int:
        return self.id

    def __enter__(self) -> "Device":
        previous = runtime.getDevice()
        # Pushed before the switch, as CuPy does: a block whose device is missing fails here and
        # leaves the entry behind, which no later block reaches.
        _entered.previous.append(previous)
        if self.id != previous:
            runtime.setDevice(self.id)
        return self

    def __exit__(self, *args) -> None:
        runtime.setDevice(_entered.previous.pop())

    @property
    def compute_capability(self) -> str:
        """Major and minor index as one string ("86" for 8.6); an ordinal without a device raises CUDARuntimeError."""
        if not 0 <= self.id < runtime.getDeviceCount():
            raise runtime.CUDARuntimeError(runtime._ERROR_INVALID_DEVICE)
        return _COMPUTE_CAPABILITY

    def use(self) -> "Device":
        """Makes this device current; an ordinal without a device raises CUDARuntimeError here."""
        runtime.setDevice(self.id)
        return self

    def __eq__(self, other) -> bool:
        return isinstance(other, Device) and self.id == other.id

    def __lt__(self, other):
        return self.id < other.id if isinstance(other, Device) else NotImplemented

    def __le__(self, other):
        return self.id <= other.id if isinstance(other, Device) else NotImplemented

    def __gt__(self, other):
        return self.id > other.id if isinstance(other, Device) else NotImplemented

    def __ge__(self, other):
        return self.id >= other.id if isinstance(other, Device) else NotImplemented

    __hash__ = None

    def __repr__(self) -> str:
        return f"<CUDA Device {self.id}>"
