"""CuPy's ufunc objects: element-wise functions that are also objects, with ``at`` for unbuffered updates."""

import numpy

from . import _device_work
from ._device_work import active as _counting
from ._ndarray import _host_index as host_index
from ._ndarray import device_call, from_host, host_data, ndarray

# The element types whose sums CUDA can make atomically, as cupy.add.at lists them.
_ATOMIC_ADD_TYPES = (
    numpy.int32,
    numpy.int64,
    numpy.float16,
    numpy.float32,
    numpy.float64,
    numpy.uint32,
    numpy.uint64,
    numpy.intc,
    numpy.uintc,
    numpy.longlong,
    numpy.ulonglong,
)


class ufunc:
    """A binary element-wise function, as ``cupy.add`` is one."""

    def __init__(self, function, name: str, doc: str) -> None:
        self._function = function
        self.name = self.__name__ = name
        self.__doc__ = doc
        self.nin, self.nout, self.nargs = 2, 1, 3

    def __repr__(self) -> str:
        return f"<ufunc '{self.name}'>"

    def __call__(self, x1, x2, /, out=None, *, casting="same_kind", dtype=None):
        return device_call(self._function, x1, x2, out=out, casting=casting, dtype=dtype)

    def at(self, a, indices, b=None):
        """``a[indices] op= b`` in place, where an index given twice takes ``b`` twice (as numpy.ufunc.at).

        ``b`` is cast to ``a``'s element type first; only the types CUDA's atomics take are accepted.
        """
        if self._function is not numpy.add:
            raise NotImplementedError(f"`{self.name}.at` is not supported yet")
        target = host_data(a, "a")
        if not issubclass(target.dtype.type, _ATOMIC_ADD_TYPES):
            raise TypeError(
                "cupy.add.at only supports int32, int64, float16, float32, float64, uint32, uint64 as data type"
            )
        values = b._host if isinstance(b, ndarray) else from_host(numpy.array(b, dtype=target.dtype))._host
        with numpy.errstate(all="ignore"):
            numpy.add.at(target, host_index(indices), values.astype(target.dtype, copy=False))
        if _counting:
            _device_work.operation("scatter_add")


_ADD_DOC = "add(x1, x2, /, out=None, \\*, casting='same_kind', dtype=None)\n\nAdds two arrays elementwise."
add = ufunc(numpy.add, "cupy_add", _ADD_DOC)
