"""cupy.cuda.Stream and the current stream of each device."""

import itertools
import threading

from . import runtime

# Distinct nonzero handles; 0 is the null stream's, as in CUDA.
_stream_handles = itertools.count(0x5000, 0x10)


class _ThreadStreams(threading.local):
    """The current stream of each device for one host thread, and the ``with`` blocks that set it."""

    def __init__(self) -> None:
        devices = range(runtime.getDeviceCount())
        self.current = {device: Stream.null for device in devices}
        self.entered = {device: [Stream.null] for device in devices}
        # The device of each open ``with`` block, so that leaving it restores the right device's stream.
        self.entered_devices: list[int] = []


class Stream:
    """A CUDA stream.

    Work on the stand-in finishes before the call that queued it returns, so blocking and
    non-blocking streams behave alike and ``synchronize`` has nothing to wait for.
    """

    null: "Stream"

    def __init__(self, null: bool = False, non_blocking: bool = False) -> None:
        if null:
            self.ptr = 0
            self.device_id = -1
        else:
            self.ptr = next(_stream_handles)
            self.device_id = runtime.getDevice()

    def synchronize(self) -> None:
        """Waits for the work queued on this stream; there is never any left."""

    def use(self) -> "Stream":
        """Makes this stream current on its device."""
        _streams.current[self._checked_device()] = self
        return self

    def __enter__(self) -> "Stream":
        device = self._checked_device()
        _streams.entered[device].append(self)
        _streams.entered_devices.append(device)
        _streams.current[device] = self
        return self

    def __exit__(self, *exc_info) -> None:
        device = _streams.entered_devices.pop()
        entered = _streams.entered[device]
        entered.pop()
        _streams.current[device] = entered[-1]

    def _checked_device(self) -> int:
        current = runtime.getDevice()
        if self.device_id not in (-1, current):
            raise RuntimeError(
                f"The device that the stream is created on ({self.device_id})"
                f" does not match with the current device ({current})"
            )
        return current

    def __eq__(self, other):
        if not isinstance(other, Stream):
            return False
        return self.ptr == other.ptr

    def __hash__(self) -> int:
        return self.ptr

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.ptr} (device {self.device_id})>"


Stream.null = Stream(null=True)
_streams = _ThreadStreams()


def get_current_stream(device_id: int = -1) -> Stream:
    """The stream that work on a device (the current one by default) goes to."""
    if device_id == -1:
        device_id = runtime.getDevice()
    return _streams.current[device_id]
