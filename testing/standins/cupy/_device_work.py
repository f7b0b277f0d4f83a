"""Counts of the work the stand-in gives the device: kernels, new buffers and copies between host and device.

On a GPU every array operation is at least one kernel launch and every copy between host and
device a transfer; those are what cost there, and what a CPU run can still measure. This is not
part of CuPy's API, so it lives in a private module, and it counts nothing until asked::

    from cupy._device_work import counting

    with counting() as work:
        detector.forward(image)
    work.operations, work.allocations, work.to_device, work.to_host

``counting()`` yields a fresh ``DeviceWork`` whose fields grow while the block runs:

- ``operations``: array operations, each of which is a kernel on a GPU: element-wise arithmetic,
  comparisons and ufuncs, reductions, casts and copies that write new data (``astype``, ``copy``,
  ``ascontiguousarray`` of a strided array, a ``reshape`` that cannot be a view), filling new
  arrays (``zeros``, ``ones``, ``arange``, ``mgrid``), joining (``concatenate``, ``stack``,
  ``repeat``), indexing with index arrays or masks (a gather), assignment into an array
  (``a[...] = v``, ``fill``, ``copyto``, in-place operators) and ``where``. One call counts once,
  although CuPy launches helper kernels for some (``where`` with only a condition scans first;
  joining up to eight arrays copies each). Views (basic indexing, ``reshape``, ``transpose``,
  ``expand_dims``, ``.T``) and calls that return their argument unchanged count nothing. A call
  of a fused function (``cupy.fuse``) is one kernel, so one operation under its kernel name,
  however many operations its body holds.
- ``allocations``: new device buffers of at least one byte (CuPy allocates nothing for an empty
  array): every operation's result unless it is written into ``out=`` or in place, ``empty``,
  each host array copied to the device, and each array a fused function returns.
- ``to_device``: copies from host to device: ``asarray``/``array`` of host data (a 0-d one is a
  fill kernel instead, as in CuPy), and lists or host arrays used as indices or assigned through
  index arrays.
- ``to_host``: copies from device to host: ``get``, ``asnumpy``, ``bool()``/``int()``/``float()``
  and printing of a device array, and the reads CuPy makes to size a result (``where`` with only
  a condition, indexing with a boolean mask, ``repeat`` with a device array of counts).
- ``operation_names``: a ``collections.Counter`` of operations by name (``"multiply"``,
  ``"astype"``, ``"concatenate"``, ...), to see where the count comes from.

Blocks may nest; each counts everything done while it is open, in any thread. With no block
open, recording costs one truth test of an empty list per operation.
"""

import contextlib
import threading
from collections import Counter
from dataclasses import dataclass, field

__all__ = ["DeviceWork", "counting"]


@dataclass
class DeviceWork:
    """The device work counted so far in one ``counting()`` block."""

    operations: int = 0
    allocations: int = 0
    to_device: int = 0
    to_host: int = 0
    operation_names: Counter = field(default_factory=Counter)


# The blocks open now. Recorders test it before calling in, so that counting off costs next to nothing.
active: list[DeviceWork] = []
# Per thread, the record of the fused function body that runs now, if one does: its operations are
# not kernels of their own.
_fusing = threading.local()


@contextlib.contextmanager
def counting():
    """Counts the device work done inside the block; yields the ``DeviceWork`` that holds the counts."""
    work = DeviceWork()
    active.append(work)
    try:
        yield work
    finally:
        _leave(work)


def _leave(work: DeviceWork) -> None:
    # By identity: blocks with equal counts compare equal, and removing another would stop its count.
    for index, entry in enumerate(active):
        if entry is work:
            del active[index]
            return


@contextlib.contextmanager
def fusing():
    """While a fused function's body runs in this thread: what it does is recorded in the ``DeviceWork``
    yielded, and in no block, so that the fused function can judge the body and count one kernel."""
    body = DeviceWork()
    enclosing = getattr(_fusing, "body", None)
    # An entry in ``active`` makes the recorders report to this thread; other threads count into it unseen.
    unread = DeviceWork()
    _fusing.body = body
    active.append(unread)
    try:
        yield body
    finally:
        _leave(unread)
        _fusing.body = enclosing


def is_fusing() -> bool:
    return getattr(_fusing, "body", None) is not None


def _recipients() -> list[DeviceWork]:
    body = getattr(_fusing, "body", None)
    return active if body is None else [body]


def operation(name: str) -> None:
    for work in _recipients():
        work.operations += 1
        work.operation_names[name] += 1


def allocation(nbytes: int) -> None:
    if nbytes:
        for work in _recipients():
            work.allocations += 1


def to_device() -> None:
    for work in _recipients():
        work.to_device += 1


def to_host() -> None:
    for work in _recipients():
        work.to_host += 1
