"""cupy.cuda.Device: a device ordinal, checked only when the device is made current."""

from . import runtime


class Device:
    """A CUDA device; as a context manager it is current inside the block and the previous one after."""

    def __init__(self, device=None) -> None:
        self.id = runtime.getDevice() if device is None else int(device)
        self._device_stack: list[int] = []

    def __int__(self) -> int:
        return self.id

    def __enter__(self) -> "Device":
        previous = runtime.getDevice()
        if self.id != previous:
            self.use()
        self._device_stack.append(previous)
        return self

    def __exit__(self, *exc_info) -> None:
        runtime.setDevice(self._device_stack.pop())

    def use(self) -> None:
        """Makes this device current; an ordinal without a device raises CUDARuntimeError here."""
        runtime.setDevice(self.id)

    def __eq__(self, other):
        if not isinstance(other, Device):
            return NotImplemented
        return self.id == other.id

    def __hash__(self) -> int:
        return hash(self.id)

    def __repr__(self) -> str:
        return f"<CUDA Device {self.id}>"
