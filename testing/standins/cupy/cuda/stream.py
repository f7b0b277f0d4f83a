"""cupy.cuda.Stream, cupy.cuda.Event and the current stream of each device.

The stand-in's own array operations finish before the call that issues them returns; the work a
GPU library queues on a stream (see ``_enqueue``) runs when the stream is synchronized. What a
stand-in cannot do, run work on two streams at once, it shows instead by what queued work reads:
work queued on a stream comes after the current stream's work only where CUDA orders the two
(see ``_sees_current_work``), and a library that queues work elsewhere reads its inputs as they
were before the current stream wrote them. Events are what order one stream after another.
"""

import collections
import itertools
import threading
import weakref

from . import runtime

# Distinct handles other than 0, the legacy default (null) stream's, and 2, the per-thread default stream's, as
# in CUDA.
_stream_handles = itertools.count(0x5000, 0x10)
_event_handles = itertools.count(0xE000, 0x10)
# Moments in the order the host reaches them: an event recorded, work queued.
_moments = itertools.count(1)


class _ThreadStreams(threading.local):
    """The current stream of each device for one host thread, and the ``with`` blocks that set it."""

    def __init__(self) -> None:
        devices = range(runtime.getDeviceCount())
        self.current = {device: Stream.null for device in devices}
        self.entered = {device: [Stream.null] for device in devices}
        # The device of each open ``with`` block, so that leaving it restores the right device's stream.
        self.entered_devices: list[int] = []


class _PendingWork:
    """The work queued on one stream and not yet run, in the order it was queued, and what orders it.

    ``waited`` maps the handle of each stream this one was made to wait for (through an event) to
    the moment that event was recorded; ``queued`` is the moment work was last queued here.
    """

    def __init__(self, non_blocking: bool = False) -> None:
        self.lock = threading.Lock()
        self.queue: collections.deque = collections.deque()
        self.running = 0
        self.non_blocking = non_blocking
        self.waited: dict[int, int] = {}
        self.queued = 0

    def run_all(self) -> None:
        self.run_through(None)

    def run_through(self, last) -> None:
        """Runs the queued work in order, up to and including ``last`` (all of it for None)."""
        while True:
            with self.lock:
                if not self.queue:
                    return
                work = self.queue.popleft()
                self.running += 1
            try:
                work()
            finally:
                with self.lock:
                    self.running -= 1
            if work is last:
                return

    @property
    def idle(self) -> bool:
        with self.lock:
            return not self.queue and not self.running


# Stream handle -> the live stream with that handle (held weakly) and the work queued on it.
_live_streams: "weakref.WeakValueDictionary[int, Stream]" = weakref.WeakValueDictionary()
_pending: dict[int, _PendingWork] = {}


class Stream:
    """A CUDA stream.

    The stand-in's own array operations finish before the call that issues them returns, so
    blocking and non-blocking streams behave alike for them. Work that a GPU library queues on a
    stream (see ``_enqueue``) runs when the stream is synchronized, as on a GPU, where results
    read before then are stale.
    """

    null: "Stream"
    ptds: "Stream"

    def __init__(self, null: bool = False, non_blocking: bool = False, ptds: bool = False) -> None:
        if null or ptds:
            # Every null stream object names the one legacy default stream, every ptds one the per-thread
            # default stream (CUDA's cudaStreamPerThread handle).
            self.ptr = 0 if null else 2
            self.device_id = -1
            _pending.setdefault(self.ptr, _PendingWork())
            _live_streams.setdefault(self.ptr, self)
            return
        self.ptr = next(_stream_handles)
        self.device_id = runtime.getDevice()
        _pending[self.ptr] = _PendingWork(non_blocking)
        _live_streams[self.ptr] = self
        # A GPU finishes the work on a stream that is destroyed before it is synchronized.
        weakref.finalize(self, _finish_and_forget, self.ptr)

    def synchronize(self) -> None:
        """Runs the work queued on this stream, in order, and returns when it has finished."""
        _pending[self.ptr].run_all()

    def record(self, event=None) -> "Event":
        """Records ``event`` (a new one when None) at this point of the stream's work; returns it."""
        if event is None:
            event = Event()
        event.record(self)
        return event

    def wait_event(self, event) -> None:
        """Makes the work queued on this stream from now on come after the work before ``event``."""
        if event._stream is None:
            # An event never recorded is complete: there is nothing to wait for.
            return
        pending = _pending[self.ptr]
        with pending.lock:
            pending.waited[event._stream] = max(pending.waited.get(event._stream, 0), event._moment)
            if not event.done:
                pending.queue.append(event.synchronize)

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


class _Marker:
    """The point an event was recorded at in a stream's queued work: it has run when the work before it has."""

    def __init__(self) -> None:
        self.ran = False

    def __call__(self) -> None:
        self.ran = True


class Event:
    """A CUDA event: a point in the work of the stream it was last recorded on, which streams and the host can wait for.

    ``block``, ``disable_timing`` and ``interprocess`` change nothing on the stand-in.
    """

    def __init__(self, block=False, disable_timing=False, interprocess=False) -> None:
        if interprocess and not disable_timing:
            raise ValueError("Timing must be disabled for interprocess events")
        self.ptr = next(_event_handles)
        # The handle of the stream it was last recorded on, the moment, and the point in that stream's queued work.
        self._stream: int | None = None
        self._moment = 0
        self._marker: _Marker | None = None

    @property
    def done(self) -> bool:
        """True if the work before the event has finished (or it was never recorded)."""
        return self._marker is None or self._marker.ran

    def record(self, stream=None) -> None:
        """Records the event at this point of ``stream``'s work (the current stream's by default)."""
        if stream is None:
            stream = get_current_stream()
        pending = _pending[stream.ptr]
        with pending.lock:
            self._stream = stream.ptr
            self._moment = next(_moments)
            self._marker = None
            if pending.queue or pending.running:
                self._marker = _Marker()
                pending.queue.append(self._marker)

    def synchronize(self) -> None:
        """Returns when the work before the event has finished."""
        pending = _pending.get(self._stream) if self._stream is not None else None
        if pending is not None and not self.done:
            pending.run_through(self._marker)


def _finish_and_forget(handle: int) -> None:
    pending = _pending.pop(handle, None)
    if pending is not None:
        pending.run_all()


def _stream_with_handle(handle: int) -> "Stream | None":
    """The live stream whose ``ptr`` is ``handle``, or None."""
    return _live_streams.get(handle)


def _has_pending_work(handle: int) -> bool:
    """Whether work queued on the stream with that handle has yet to run (or is running)."""
    pending = _pending.get(handle)
    return pending is not None and not pending.idle


def _enqueue(handle: int, work) -> bool:
    """Queues ``work`` (a callable) on the live stream with that handle, to run when it is synchronized.

    Returns False, queuing nothing, when no live stream has the handle.
    """
    pending = _pending.get(handle)
    if pending is None or _stream_with_handle(handle) is None:
        return False
    with pending.lock:
        pending.queue.append(work)
        pending.queued = next(_moments)
    return True


def _sees_current_work(handle: int) -> bool:
    """Whether work queued now on the stream with that handle comes after the work issued on the current stream.

    CUDA orders it there when it is the same stream; after the legacy null stream's work when the
    stream is a blocking one (and the null stream's after every blocking stream's); and after
    another stream's work once it waits for an event recorded there. The stand-in cannot see the
    current stream's work itself, so it asks for that event to have been recorded since work was
    last queued on the stream. It is stricter than CUDA in one case: a host that waited for the
    current stream (``synchronize``, ``get``) orders nothing here, since the work issued on it
    after the wait cannot be told from the work before.
    """
    current = get_current_stream()
    if current.ptr == handle:
        return True
    pending, current_pending = _pending.get(handle), _pending.get(current.ptr)
    if pending is None or current_pending is None:
        return False
    if current.ptr == 0:
        return not pending.non_blocking
    if handle == 0:
        return not current_pending.non_blocking
    return pending.waited.get(current.ptr, 0) > pending.queued


Stream.null = Stream(null=True)
Stream.ptds = Stream(ptds=True)
_streams = _ThreadStreams()


def get_current_stream(device_id: int = -1) -> Stream:
    """The stream that work on a device (the current one by default) goes to."""
    if device_id == -1:
        device_id = runtime.getDevice()
    return _streams.current[device_id]
