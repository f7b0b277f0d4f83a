"""Joining, repeating and rearranging device arrays."""

import operator

import numpy
from numpy.lib.array_utils import normalize_axis_index

from . import _device_work
from ._device_work import active as _counting
from ._ndarray import derived_from, device_array, host_data, host_operand, ndarray, new_result, on_device


def concatenate(tup, axis=0, out=None, *, dtype=None, casting="same_kind") -> ndarray:
    if axis is None:
        tup = [a.ravel() for a in tup]
        axis = 0
    arrays = list(tup)
    if not arrays:
        raise ValueError("Cannot concatenate from empty tuple")
    for a in arrays:
        if not isinstance(a, ndarray):
            raise TypeError("Only cupy arrays can be concatenated")
    if any(a.ndim == 0 for a in arrays):
        raise TypeError("zero-dimensional arrays cannot be concatenated")
    if out is not None and dtype is not None:
        raise TypeError("concatenate() only takes `out` or `dtype` as an argument, but both were provided.")
    hosts = [a._host for a in arrays]
    with numpy.errstate(all="ignore"):
        if out is None:
            joined = numpy.concatenate(hosts, axis, dtype=dtype, casting=casting)
        else:
            joined = numpy.concatenate(hosts, axis, out=host_data(out, "out"), casting=casting)
    if _counting:
        for _ in range(_join_kernels(hosts, joined.dtype)):
            _device_work.operation("concatenate")
    return on_device(joined) if out is None else out


# Past this many arrays, CuPy joins arrays of the result's dtype in one kernel where they are small.
_ONE_KERNEL_JOIN = 8
_ONE_KERNEL_JOIN_BYTES = 2 * 1024 * 1024


def _join_kernels(hosts: list, dtype) -> int:
    """The kernels CuPy 14.2 launches to join ``hosts``: one copy per array, or one for all of many small ones."""
    if len(hosts) > _ONE_KERNEL_JOIN and all(host.dtype == dtype for host in hosts):
        if sum(host.size for host in hosts) * dtype.itemsize < _ONE_KERNEL_JOIN_BYTES * len(hosts):
            return 1
    return len(hosts)


def stack(tup, axis=0, out=None, *, dtype=None, casting="same_kind") -> ndarray:
    """Joins arrays along a new axis; ``tup`` may also be a device array, taken along its first axis."""
    return concatenate([expand_dims(a, axis) for a in tup], axis, out, dtype=dtype, casting=casting)


def expand_dims(a, axis) -> ndarray:
    return derived_from(device_array(a, "a"), numpy.expand_dims(a._host, axis))


def transpose(a, axes=None) -> ndarray:
    return derived_from(device_array(a, "a"), numpy.transpose(a._host, axes))


def repeat(a, repeats, axis=None) -> ndarray:
    """Each element of ``a`` repeated: ``repeats`` times, or ``repeats[i]`` times for element i along ``axis``.

    ``repeats`` may be an int, a sequence or a device array, as in CuPy 14.1 and later; a host array is refused.
    """
    source = host_data(a, "a")
    counts = _repeat_counts(repeats)
    # An int is known on the host; counts that CuPy holds on the device it must read back.
    counts_on_device = not isinstance(repeats, (int, numpy.integer))
    if axis is None:
        source = source.ravel()
        axis = 0
    else:
        axis = normalize_axis_index(axis, source.ndim)
    if counts.ndim == 0 or counts.size == 1:
        count = int(counts.reshape(()))
        if counts_on_device and _counting:
            # CuPy reads the one count back (item()).
            _device_work.to_host()
        if count < 0:
            raise ValueError(f"'repeats' should not be negative: {count}")
    else:
        if counts.size != source.shape[axis]:
            raise ValueError(
                f"'repeats' and 'axis' of 'a' should be same length: {source.shape[axis]} != {counts.size}"
            )
        if _counting and counts.size:
            # CuPy's per-element repeat: the least count and the running total, both read back (to check
            # and to size the result), then the result's positions, their sources and the gather.
            _device_work.operation("min")
            _device_work.allocation(counts.itemsize)
            _device_work.operation("cumsum")
            _device_work.allocation(counts.nbytes)
            _device_work.to_host()
            _device_work.to_host()
        if (counts < 0).any():
            raise ValueError("all elements of 'repeats' should not be negative")
        count = counts
        total = int(counts.sum())
        if total and _counting:
            for name in ("arange", "searchsorted"):
                _device_work.operation(name)
                _device_work.allocation(total * counts.itemsize)
    if not numpy.sum(count):
        # Nothing to copy: an empty result, which CuPy makes without a kernel.
        return on_device(numpy.repeat(source, count, axis))
    return new_result(numpy.repeat(source, count, axis), "repeat")


def _repeat_counts(repeats) -> numpy.ndarray:
    """The repeat counts as host integers, with the transfers CuPy makes to learn them."""
    if isinstance(repeats, ndarray):
        if not numpy.can_cast(repeats.dtype, numpy.intp, casting="safe"):
            raise TypeError(
                f"Cannot cast array data from {repeats.dtype!r} to {numpy.dtype(numpy.intp)!r} "
                "according to the rule 'safe'"
            )
        if repeats.ndim > 1:
            raise ValueError("object too deep for desired array")
        return repeats._host.astype(numpy.intp)
    if isinstance(repeats, numpy.ndarray):
        raise TypeError("'repeats' does not accept numpy.ndarray; convert with cupy.array() first")
    try:
        return numpy.asarray(operator.index(repeats))
    except TypeError:
        if not isinstance(repeats, (list, tuple)):
            raise ValueError(f"'repeats' should be int or sequence: {repeats}") from None
    counts = numpy.asarray(repeats, dtype=numpy.intp)
    if counts.ndim > 1:
        raise ValueError("object too deep for desired array")
    if _counting:
        # A sequence of counts goes to the device, where CuPy works with it as with a device array.
        _device_work.to_device()
        _device_work.allocation(counts.nbytes)
    return counts


def copyto(dst, src, casting="same_kind", where=None) -> None:
    """Copies ``src`` (a device array, a scalar or a one-element host array) into ``dst``, where ``where`` is true."""
    destination = host_data(dst, "dst")
    if isinstance(src, numpy.ndarray):
        if src.size != 1:
            raise ValueError("non-scalar numpy.ndarray cannot be used for copyto")
        src = src.reshape(())[()]
    mask = True if where is None else host_data(where, "where")
    with numpy.errstate(all="ignore"):
        numpy.copyto(destination, host_operand(src), casting=casting, where=mask)
    if _counting:
        _device_work.operation("copyto")
