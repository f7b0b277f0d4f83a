"""The CuPy stand-in's device-work counter counts the kernels, buffers and host transfers a GPU would see."""

from types import SimpleNamespace

import cupy as cp
import numpy as np
import pytest

from gpu_libraries import use_standins_where_needed

if "cupy" not in use_standins_where_needed():
    pytest.skip("the device-work counter belongs to the CuPy stand-in", allow_module_level=True)

from cupy import _device_work  # noqa: E402
from cupy._device_work import counting  # noqa: E402


@pytest.fixture
def arrays():
    """Device arrays made before counting starts, so that only the call under test is counted."""
    return SimpleNamespace(
        image=cp.asarray(np.arange(6, dtype=np.float32).reshape(2, 3)),
        rows=cp.asarray([1, 0]),
        mask=cp.asarray([True, False]),
        counts=cp.asarray([2, 1]),
        host=np.ones((2, 3), np.float32),
    )


# (operations, allocations, to_device, to_host)
NOTHING = (0, 0, 0, 0)
ONE_KERNEL_INTO_NEW_BUFFER = (1, 1, 0, 0)
ONE_KERNEL_IN_PLACE = (1, 0, 0, 0)

CASES = {
    # Between host and device
    "asarray of host data": (lambda a: cp.asarray(a.host), (0, 1, 1, 0)),
    "asarray of a host scalar is a fill": (lambda a: cp.asarray(2.5), ONE_KERNEL_INTO_NEW_BUFFER),
    "asarray of a device array": (lambda a: cp.asarray(a.image), NOTHING),
    "get": (lambda a: a.image.get(), (0, 0, 0, 1)),
    "get of a strided array copies densely first": (lambda a: a.image.T.get(), (1, 1, 0, 1)),
    "asnumpy": (lambda a: cp.asnumpy(a.image), (0, 0, 0, 1)),
    "float of one element": (lambda a: float(a.image[0, 0]), (0, 0, 0, 1)),
    # Element-wise operations and reductions
    "arithmetic": (lambda a: a.image * 2, ONE_KERNEL_INTO_NEW_BUFFER),
    "in-place arithmetic": (lambda a: a.image.__imul__(2), ONE_KERNEL_IN_PLACE),
    "ufunc into out": (lambda a: np.multiply(a.image, 2, out=a.image), ONE_KERNEL_IN_PLACE),
    "comparison": (lambda a: a.image > 1, ONE_KERNEL_INTO_NEW_BUFFER),
    "clip": (lambda a: cp.clip(a.image, 0, 1), ONE_KERNEL_INTO_NEW_BUFFER),
    "reduction": (lambda a: a.image.sum(axis=0), ONE_KERNEL_INTO_NEW_BUFFER),
    "argmax with a dtype": (lambda a: a.image.argmax(dtype=cp.int32), ONE_KERNEL_INTO_NEW_BUFFER),
    "where with values": (lambda a: cp.where(a.mask, a.rows, 0), ONE_KERNEL_INTO_NEW_BUFFER),
    "where with the condition alone reads the count back": (lambda a: cp.where(a.mask), (1, 1, 0, 1)),
    # Casts and copies
    "astype": (lambda a: a.image.astype(cp.float64), ONE_KERNEL_INTO_NEW_BUFFER),
    "astype to the same dtype without copy": (lambda a: a.image.astype(cp.float32, copy=False), NOTHING),
    "copy": (lambda a: a.image.copy(), ONE_KERNEL_INTO_NEW_BUFFER),
    "contiguous copy of a strided array": (lambda a: cp.ascontiguousarray(a.image.T), ONE_KERNEL_INTO_NEW_BUFFER),
    "contiguous array as it is": (lambda a: cp.ascontiguousarray(a.image), NOTHING),
    "reshape that cannot be a view": (lambda a: a.image.T.reshape(6), ONE_KERNEL_INTO_NEW_BUFFER),
    # Views
    "basic indexing": (lambda a: a.image[1, 1:], NOTHING),
    "reshape": (lambda a: a.image.reshape(3, 2), NOTHING),
    "transpose": (lambda a: a.image.T, NOTHING),
    "expand_dims": (lambda a: cp.expand_dims(a.image, 0), NOTHING),
    # Gathering and assigning
    "index array": (lambda a: a.image[a.rows], ONE_KERNEL_INTO_NEW_BUFFER),
    "index list goes to the device first": (lambda a: a.image[[1, 0]], (1, 2, 1, 0)),
    "boolean mask reads the count back": (lambda a: a.image[a.mask], (1, 1, 0, 1)),
    "assigning a scalar to a slice": (lambda a: a.image.__setitem__(0, 5), ONE_KERNEL_IN_PLACE),
    "assigning host data through an index array": (
        lambda a: a.image.__setitem__((a.rows, 0), np.array([7.0, 8.0])),
        (1, 1, 1, 0),
    ),
    "fill": (lambda a: a.image.fill(0), ONE_KERNEL_IN_PLACE),
    "copyto": (lambda a: cp.copyto(a.image, 1.0), ONE_KERNEL_IN_PLACE),
    # Joining and repeating
    # CuPy copies each of up to eight arrays in a kernel of its own, and more small ones in one.
    "concatenate": (lambda a: cp.concatenate([a.image, a.image]), (2, 1, 0, 0)),
    "concatenate of nine arrays": (lambda a: cp.concatenate([a.image] * 9), ONE_KERNEL_INTO_NEW_BUFFER),
    "concatenate of nine arrays of two dtypes": (
        lambda a: cp.concatenate([a.image] * 8 + [a.rows[:, None]], axis=1),
        (9, 1, 0, 0),
    ),
    "stack": (lambda a: cp.stack([a.image, a.image]), (2, 1, 0, 0)),
    "array of device arrays": (lambda a: cp.array([a.image, a.image]), (2, 1, 0, 0)),
    "repeat": (lambda a: cp.repeat(a.image, 2, 0), ONE_KERNEL_INTO_NEW_BUFFER),
    # Per-element counts: the least and the running total, both read back, then positions, sources, gather.
    "repeat by device counts reads them back twice": (lambda a: cp.repeat(a.image, a.counts, 0), (5, 5, 0, 2)),
    "repeat by a list sends it first": (lambda a: cp.repeat(a.image, [2, 1], 0), (5, 6, 1, 2)),
    "repeat by one device count reads it back": (lambda a: cp.repeat(a.image, a.counts[:1], 0), (1, 1, 0, 1)),
    # An axis's range, its copy into the grid, its step, its start and the copy back, each a kernel.
    "mgrid": (lambda a: cp.mgrid[0:2, 0:3], (10, 7, 0, 0)),
    # New arrays
    "zeros": (lambda a: cp.zeros(3), ONE_KERNEL_INTO_NEW_BUFFER),
    "empty": (lambda a: cp.empty(3), (0, 1, 0, 0)),
    "empty of no elements allocates nothing": (lambda a: cp.empty(0), NOTHING),
    "arange": (lambda a: cp.arange(4), ONE_KERNEL_INTO_NEW_BUFFER),
}


@pytest.mark.parametrize("call, expected", CASES.values(), ids=CASES.keys())
def test_each_call_counts_its_kernels_buffers_and_transfers(arrays, call, expected):
    with counting() as work:
        call(arrays)
    assert (work.operations, work.allocations, work.to_device, work.to_host) == expected


def test_operations_are_counted_by_name():
    image = cp.zeros((2, 3), cp.uint8)
    with counting() as work:
        normalised = image.astype(cp.float32) * (1 / 255) - 0.5
        normalised.get()
    assert work.operation_names == {"astype": 1, "multiply": 1, "subtract": 1}
    assert (work.operations, work.allocations, work.to_host) == (3, 3, 1)


def test_nested_blocks_each_count_what_was_done_while_they_were_open():
    image = cp.zeros(4)
    with counting() as outer:
        image + 1
        with counting() as inner:
            image * 2
        image - 3
    image / 4
    assert (outer.operations, inner.operations) == (3, 1)


def test_a_block_that_ends_with_the_counts_of_an_enclosing_one_leaves_that_one_counting():
    image = cp.zeros(4)
    with counting() as outer:
        with counting() as inner:
            pass
        image + 1
    assert (outer.operations, inner.operations) == (1, 0)


def test_counting_stops_when_the_block_is_left_by_an_exception():
    with pytest.raises(KeyError):
        with counting():
            raise KeyError
    assert _device_work.active == []
