"""cupy.cuda.memory: where an array's data starts and on which device (MemoryPointer), and running out of it."""

import threading
import weakref
from typing import NamedTuple

import numpy

from .device import Device


class OutOfMemoryError(MemoryError):
    """Device memory for ``size`` more bytes could not be had, ``total`` bytes being allocated (CuPy's memory pool
    raises it; ``limit`` is the pool's limit, 0 for none). The message is CuPy's."""

    def __init__(self, size, total, limit=0) -> None:
        limit_text = f", limit set to: {limit:,} bytes" if limit else ""
        super().__init__(f"Out of memory allocating {size:,} bytes (allocated so far: {total:,} bytes{limit_text}).")


class _Memory:
    """Device memory of the stand-in: host data, and the device it is said to be on (CuPy's BaseMemory)."""

    def __init__(self, host: numpy.ndarray, device_id: int) -> None:
        self._host = host
        self.device_id = device_id


class MemoryPointer:
    """The address of an array's first element, ``offset`` bytes into the memory ``mem``.

    The stand-in's device memory is host memory, so ``ptr`` is a real host address that code
    standing in for a GPU library can read and write, as that library would at a device address.
    """

    def __init__(self, mem: _Memory, offset: int) -> None:
        # Holding the memory keeps the address valid for as long as the pointer lives.
        self.mem = mem
        host = mem._host
        self.device_id = mem.device_id
        # An empty allocation has no address, as on a device.
        self.ptr = host.ctypes.data + offset if host.size else 0
        if self.ptr:
            _remember(host, self.ptr, self.device_id)

    @property
    def device(self) -> Device:
        return Device(self.device_id)


class _Region(NamedTuple):
    """What a device address points into, as a GPU library sees it after checking the address.

    ``array`` is the host data of the device array whose ``data.ptr`` is the address, or None when
    the address lies inside an allocation without starting a known array. ``allocation`` is the
    host data owning the memory; ``available`` the bytes from the address to the allocation's end.
    """

    array: numpy.ndarray | None
    allocation: numpy.ndarray
    available: int
    device_id: int


class _Pointer(NamedTuple):
    array: "weakref.ref[numpy.ndarray]"
    allocation: "weakref.ref[numpy.ndarray]"
    start: int
    end: int
    device_id: int


# Address -> the array whose pointer was taken there most recently and the allocation it views,
# both held weakly so that memory freed since is seen as freed. An entry lives as long as its
# allocation does.
_pointers: dict[int, _Pointer] = {}
_pointers_lock = threading.Lock()
# Addresses whose allocation has died. Weak-reference callbacks may run in the middle of any
# allocation, so they only note the address here; the registry drops the entries under its lock.
_freed: list[int] = []


def _allocation_of(host: numpy.ndarray) -> numpy.ndarray:
    """The array that owns the memory ``host`` views."""
    while isinstance(host.base, numpy.ndarray):
        host = host.base
    return host


def _remember(host: numpy.ndarray, ptr: int, device_id: int) -> None:
    allocation = _allocation_of(host)
    start = allocation.ctypes.data
    pointer = _Pointer(
        weakref.ref(host),
        weakref.ref(allocation, lambda _: _freed.append(ptr)),
        start,
        start + allocation.nbytes,
        device_id,
    )
    with _pointers_lock:
        _drop_freed()
        _pointers[ptr] = pointer


def _drop_freed() -> None:
    while _freed:
        ptr = _freed.pop()
        pointer = _pointers.get(ptr)
        if pointer is not None and pointer.allocation() is None:
            del _pointers[ptr]


def _region_at(address: int) -> _Region | None:
    """The live stand-in memory at a device address, or None if no live allocation holds it.

    An address is known once a ``data.ptr`` of an array at or around it has been taken, as every
    address a program can have comes from one.
    """
    with _pointers_lock:
        _drop_freed()
        exact = _pointers.get(address)
        if exact is not None:
            allocation = exact.allocation()
            if allocation is not None:
                return _Region(exact.array(), allocation, exact.end - address, exact.device_id)
        pointers = list(_pointers.values())
    for pointer in pointers:
        allocation = pointer.allocation()
        if allocation is not None and pointer.start <= address < pointer.end:
            return _Region(None, allocation, pointer.end - address, pointer.device_id)
    return None
