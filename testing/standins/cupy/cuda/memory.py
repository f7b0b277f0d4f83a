"""cupy.cuda.MemoryPointer: where an array's data starts, and on which device."""

import numpy

from .device import Device


class MemoryPointer:
    """The address of an array's first element.

    The stand-in's device memory is host memory, so ``ptr`` is a real host address that code
    standing in for a GPU library can read and write, as that library would at a device address.
    """

    def __init__(self, host: numpy.ndarray, device_id: int) -> None:
        # Holding the buffer keeps the address valid for as long as the pointer lives.
        self._host = host
        # An empty allocation has no address, as on a device.
        self.ptr = host.ctypes.data if host.size else 0
        self.device_id = device_id

    @property
    def device(self) -> Device:
        return Device(self.device_id)
