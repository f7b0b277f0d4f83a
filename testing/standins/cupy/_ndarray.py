"""cupy.ndarray: a device array whose data is a NumPy array in host memory, yet which is no NumPy array."""

import warnings

import numpy

from . import _device_work
from ._device_work import active as _counting
from .cuda import runtime
from .cuda.device import Device
from .cuda.memory import MemoryPointer, _Memory
from .cuda.stream import get_current_stream

_IMPLICIT_CONVERSION = (
    "Implicit conversion to a NumPy array is not allowed. Please use `.get()` to construct a NumPy array explicitly."
)
_CANNOT_AVOID_COPY = "Unable to avoid copy while creating an array as requested."
_SCALAR_TYPES = (bool, int, float, complex, numpy.bool_, numpy.number)


def on_device(host, device_id: int | None = None) -> "ndarray":
    """A device array holding ``host`` (NumPy scalars become 0-d arrays) in a new device buffer.

    The buffer is on the current device unless ``device_id`` says otherwise.
    """
    array = _view(numpy.asarray(host), device_id)
    if _counting:
        _device_work.allocation(array._host.nbytes)
    return array


def new_result(host, operation: str) -> "ndarray":
    """The new array that the device operation named ``operation`` wrote."""
    if _counting:
        _device_work.operation(operation)
    return on_device(host)


def from_host(host: numpy.ndarray) -> "ndarray":
    """A device copy of host data; CuPy fills a 0-d array by a kernel instead of copying it over."""
    if _counting:
        if host.ndim == 0:
            _device_work.operation("fill")
        else:
            _device_work.to_device()
    return on_device(host)


def _view(host: numpy.ndarray, device_id: int | None) -> "ndarray":
    array = ndarray.__new__(ndarray)
    array._host = host
    array._device_id = runtime.getDevice() if device_id is None else device_id
    return array


def _buffer_of(host: numpy.ndarray) -> numpy.ndarray:
    while isinstance(host.base, numpy.ndarray):
        host = host.base
    return host


def derived_from(source: "ndarray", host, operation: str = "copy") -> "ndarray":
    """A result computed from ``source``: a view of it stays on its device, new data is on the current one."""
    host = numpy.asarray(host)
    if _buffer_of(host) is _buffer_of(source._host):
        return _view(host, source._device_id)
    return new_result(host, operation)


def is_operand(value) -> bool:
    """Whether a device operation accepts ``value`` as an input: a device array or a Python or NumPy scalar."""
    return isinstance(value, (ndarray, *_SCALAR_TYPES))


def host_operand(value):
    """The host data behind an input of a device operation; anything but a device array or a scalar is refused."""
    if isinstance(value, ndarray):
        return value._host
    if isinstance(value, _SCALAR_TYPES):
        return value
    raise TypeError(f"Unsupported type {type(value)}")


def device_array(value, name: str) -> "ndarray":
    """``value``, which as the argument ``name`` must be a device array."""
    if not isinstance(value, ndarray):
        given = type(value)
        raise TypeError(
            f"Argument '{name}' has incorrect type (expected cupy.ndarray, got {given.__module__}.{given.__qualname__})"
        )
    return value


def host_data(array, name: str) -> numpy.ndarray:
    """The host data of an argument that must be a device array."""
    return device_array(array, name)._host


def device_call(function, *operands, out=None, **options):
    """Runs a NumPy function on the host data of device operands, as a kernel would run on the device.

    A GPU reports no floating-point exceptions, so NumPy's warnings about them are silenced.
    """
    inputs = [host_operand(value) for value in operands]
    if out is not None:
        options["out"] = host_data(out, "out")
    with numpy.errstate(all="ignore"):
        result = function(*inputs, **options)
    if _counting:
        _device_work.operation(function.__name__)
    if out is not None:
        return out
    if isinstance(result, tuple):
        return tuple(on_device(part) for part in result)
    return on_device(result)


def fill_value(value, dtype: numpy.dtype):
    """The one value that filling an array of ``dtype`` with a host ``value`` writes; CuPy takes scalars only."""
    value = numpy.asarray(value, dtype=dtype)
    if value.shape != ():
        raise ValueError("non-scalar numpy.ndarray cannot be used for fill")
    return value[()]


def _index_item(item):
    if item is None or item is Ellipsis or isinstance(item, slice):
        return item
    if isinstance(item, ndarray):
        if item.dtype.kind not in "biu":
            raise IndexError(f"arrays used as indices must be of integer or boolean type. (actual: {item.dtype.type})")
        if item.dtype.kind == "b" and _counting:
            # CuPy reads back the number of true elements to size the result.
            _device_work.to_host()
        return item._host
    if isinstance(item, (int, numpy.integer)) and not isinstance(item, bool):
        return item
    # Lists, host arrays and booleans index as arrays, which CuPy copies to the device first.
    host = numpy.asarray(item)
    if isinstance(item, (list, tuple)) and host.size == 0:
        # An empty list selects nothing; it is no empty float array.
        host = host.astype(numpy.int32)
    return _index_item(from_host(host))


def _host_index(key) -> tuple:
    items = [_index_item(item) for item in (key if isinstance(key, tuple) else (key,))]
    # With a trailing Ellipsis, integer indexing gives a 0-d view rather than a NumPy scalar, as in CuPy.
    if not any(item is Ellipsis for item in items):
        items.append(Ellipsis)
    return tuple(items)


def _is_rows(host_index: tuple) -> bool:
    """Whether an index selects whole rows by one array of integers."""
    rows = host_index[0]
    return (
        len(host_index) == 2
        and host_index[1] is Ellipsis
        and isinstance(rows, numpy.ndarray)
        and rows.dtype.kind in "iu"
        and numpy.can_cast(rows.dtype, numpy.intp)
    )


def _is_advanced(host_index: tuple) -> bool:
    return any(isinstance(item, numpy.ndarray) for item in host_index)


def _binary_operator(function, reflected=False):
    def operator(self, other):
        if isinstance(other, numpy.ndarray):
            raise TypeError(f"Unsupported type {type(other)}")
        if not is_operand(other):
            return NotImplemented
        return device_call(function, other, self) if reflected else device_call(function, self, other)

    return operator


def _inplace_operator(function):
    def operator(self, other):
        return device_call(function, self, other, out=self)

    return operator


class ndarray:
    """Multi-dimensional array on a (stand-in) CUDA device."""

    __slots__ = ("_host", "_device_id")
    __module__ = "cupy"
    __array_priority__ = 100

    def __init__(self, shape, dtype=float) -> None:
        self._host = numpy.empty(shape, dtype)
        self._device_id = runtime.getDevice()
        if _counting:
            _device_work.allocation(self._host.nbytes)

    # Attributes

    @property
    def shape(self) -> tuple:
        return self._host.shape

    @property
    def dtype(self) -> numpy.dtype:
        return self._host.dtype

    @property
    def ndim(self) -> int:
        return self._host.ndim

    @property
    def size(self) -> int:
        return self._host.size

    @property
    def nbytes(self) -> int:
        return self._host.nbytes

    @property
    def strides(self) -> tuple:
        return self._host.strides

    @property
    def T(self) -> "ndarray":
        return self if self.ndim < 2 else self.transpose()

    @property
    def device(self) -> Device:
        return Device(self._device_id)

    @property
    def data(self) -> MemoryPointer:
        return MemoryPointer(_Memory(self._host, self._device_id), 0)

    # Host transfer, and the refusal of implicit transfers

    def get(self, stream=None, order="C", out=None, blocking=True) -> numpy.ndarray:
        """A copy of the array in host memory, in ``order`` ('C', 'F' or 'A') or written into ``out``.

        The copy goes on ``stream`` (the current stream by default) after the work queued there, and
        unless ``blocking`` is False it waits for that stream.
        """
        if stream is None:
            stream = get_current_stream()
        if blocking:
            stream.synchronize()
        if out is not None:
            return self._copy_to_host_array(out)
        if self.size == 0:
            return numpy.empty(self.shape, self.dtype)
        order = order.upper()
        if order == "A":
            order = "F" if self._host.flags.f_contiguous else "C"
        if order not in "CF":
            raise ValueError(f"unsupported order: {order}")
        source = self._host
        if not (source.flags.c_contiguous if order == "C" else source.flags.f_contiguous):
            # The device makes a dense copy first; only dense memory is copied over.
            source = numpy.array(source, order=order)
            if _counting:
                _device_work.operation("copy")
                _device_work.allocation(source.nbytes)
        if _counting:
            _device_work.to_host()
        return numpy.array(source, order=order, copy=True)

    def _copy_to_host_array(self, out) -> numpy.ndarray:
        if not isinstance(out, numpy.ndarray):
            # CuPy's message, missing space included.
            raise TypeError("Only numpy.ndarray can be obtained fromcupy.ndarray")
        if out.dtype != self.dtype:
            raise TypeError(f"{out.dtype} array cannot be obtained from {self.dtype} array")
        if out.shape != self.shape:
            raise ValueError(f"Shape mismatch. Expected shape: {self.shape}, actual shape: {out.shape}")
        same_layout = (out.flags.c_contiguous and self._host.flags.c_contiguous) or (
            out.flags.f_contiguous and self._host.flags.f_contiguous
        )
        if not same_layout:
            if not (out.flags.c_contiguous or out.flags.f_contiguous):
                raise RuntimeError("`out` cannot be specified when copying to non-contiguous ndarray")
            if _counting:
                _device_work.operation("copy")
                _device_work.allocation(self.nbytes)
        if _counting:
            _device_work.to_host()
        out[...] = self._host
        return out

    def __array__(self, dtype=None):
        raise TypeError(_IMPLICIT_CONVERSION)

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        # NumPy ufuncs on device arrays run as CuPy's ufunc of the same name; a host array among the
        # operands is refused, whichever side it is on.
        if method != "__call__":
            return NotImplemented
        outputs = kwargs.pop("out", ())
        for value in inputs + outputs:
            if isinstance(value, numpy.ndarray):
                raise TypeError(f"Unsupported type {type(value)}")
            if not is_operand(value):
                return NotImplemented
        if len(outputs) > 1:
            return NotImplemented
        return device_call(ufunc, *inputs, out=outputs[0] if outputs else None, **kwargs)

    # Conversion and copies

    def astype(self, dtype, order="K", casting=None, subok=None, copy=True) -> "ndarray":
        """The array cast to ``dtype``; with ``copy`` False, the array itself where no cast or reordering is needed."""
        if casting is not None:
            raise TypeError("casting is not supported yet")
        if subok is not None:
            raise TypeError("subok is not supported yet")
        return self._cast(dtype, order, True if copy else None)

    def _cast(self, dtype, order, copy) -> "ndarray":
        """``astype`` with NumPy 2's ``copy``: True always copies, None copies if needed, False never copies."""
        with numpy.errstate(all="ignore"):
            host = self._host.astype(dtype, order="K" if order is None else order, copy=False)
            if host is self._host:
                if not copy:
                    return self
                host = host.copy(order="K")
        if copy is False:
            raise ValueError(_CANNOT_AVOID_COPY)
        return new_result(host, "astype")

    def copy(self, order="C") -> "ndarray":
        return new_result(numpy.array(self._host, order=order, copy=True), "copy")

    def __copy__(self) -> "ndarray":
        return self.copy()

    def __deepcopy__(self, memo) -> "ndarray":
        return self.copy()

    def fill(self, value) -> None:
        if isinstance(value, ndarray):
            if value.shape != ():
                raise ValueError("non-scalar cupy.ndarray cannot be used for fill")
            value = value._host
        else:
            value = fill_value(value, self.dtype)
        with numpy.errstate(all="ignore"):
            self._host.fill(value)
        if _counting:
            _device_work.operation("fill")

    # Shape

    def reshape(self, *shape, order="C", copy=None) -> "ndarray":
        """The same elements in another shape: a view where the layout allows one, unless ``copy`` says otherwise."""
        if isinstance(copy, str):
            raise ValueError("strings are not allowed for 'copy' keyword. Use True/False/None instead.")
        host = self._host.reshape(*shape, order=order)
        is_view = _buffer_of(host) is _buffer_of(self._host)
        if copy is not None and not copy and not is_view:
            raise ValueError("Unable to avoid creating a copy while reshaping.")
        if copy and is_view:
            host = host.copy()
        return derived_from(self, host)

    def transpose(self, *axes) -> "ndarray":
        return derived_from(self, self._host.transpose(*axes))

    def ravel(self, order="C") -> "ndarray":
        return derived_from(self, self._host.ravel(order))

    # Reductions: full reductions give 0-d device arrays, not host scalars

    def sum(self, axis=None, dtype=None, out=None, keepdims=False) -> "ndarray":
        return device_call(numpy.sum, self, axis=axis, dtype=dtype, out=out, keepdims=keepdims)

    def mean(self, axis=None, dtype=None, out=None, keepdims=False) -> "ndarray":
        return device_call(numpy.mean, self, axis=axis, dtype=dtype, out=out, keepdims=keepdims)

    def max(self, axis=None, out=None, keepdims=False) -> "ndarray":
        return device_call(numpy.max, self, axis=axis, out=out, keepdims=keepdims)

    def min(self, axis=None, out=None, keepdims=False) -> "ndarray":
        return device_call(numpy.min, self, axis=axis, out=out, keepdims=keepdims)

    def argmax(self, axis=None, out=None, dtype=None, keepdims=False) -> "ndarray":
        indices = numpy.argmax(self._host, axis=axis, keepdims=keepdims)
        if dtype is not None:
            indices = indices.astype(dtype, copy=False)
        if out is None:
            return new_result(indices, "argmax")
        host_data(out, "out")[...] = indices
        if _counting:
            _device_work.operation("argmax")
        return out

    def any(self, axis=None, out=None, keepdims=False) -> "ndarray":
        return device_call(numpy.any, self, axis=axis, out=out, keepdims=keepdims)

    def all(self, axis=None, out=None, keepdims=False) -> "ndarray":
        return device_call(numpy.all, self, axis=axis, out=out, keepdims=keepdims)

    # Indexing

    def __getitem__(self, key) -> "ndarray":
        index = _host_index(key)
        if _is_rows(index):
            # The same rows as NumPy's indexing selects, a few times faster.
            return new_result(numpy.take(self._host, index[0], axis=0), "take")
        selected = self._host[index]
        if _is_advanced(index):
            return new_result(selected, "take")
        return _view(selected, self._device_id)

    def __setitem__(self, key, value) -> None:
        index = _host_index(key)
        if isinstance(value, ndarray):
            value = value._host
        elif _is_advanced(index):
            # Through index arrays CuPy copies the values to the device, as an array of this dtype.
            value = from_host(numpy.array(value, dtype=self.dtype))._host
        else:
            # Without index arrays CuPy fills the selection, which takes only scalars.
            value = fill_value(value, self.dtype)
        with numpy.errstate(all="ignore"):
            self._host[index] = value
        if _counting:
            _device_work.operation("setitem")

    def __len__(self) -> int:
        if self.ndim == 0:
            raise TypeError("len() of unsized object")
        return self.shape[0]

    def __iter__(self):
        if self.ndim == 0:
            raise TypeError("iteration over a 0-d array")
        return (self[i] for i in range(self.shape[0]))

    # Arithmetic and comparisons

    __add__ = _binary_operator(numpy.add)
    __radd__ = _binary_operator(numpy.add, reflected=True)
    __iadd__ = _inplace_operator(numpy.add)
    __sub__ = _binary_operator(numpy.subtract)
    __rsub__ = _binary_operator(numpy.subtract, reflected=True)
    __isub__ = _inplace_operator(numpy.subtract)
    __mul__ = _binary_operator(numpy.multiply)
    __rmul__ = _binary_operator(numpy.multiply, reflected=True)
    __imul__ = _inplace_operator(numpy.multiply)
    __truediv__ = _binary_operator(numpy.true_divide)
    __rtruediv__ = _binary_operator(numpy.true_divide, reflected=True)
    __itruediv__ = _inplace_operator(numpy.true_divide)
    __floordiv__ = _binary_operator(numpy.floor_divide)
    __rfloordiv__ = _binary_operator(numpy.floor_divide, reflected=True)
    __ifloordiv__ = _inplace_operator(numpy.floor_divide)
    __mod__ = _binary_operator(numpy.remainder)
    __rmod__ = _binary_operator(numpy.remainder, reflected=True)
    __imod__ = _inplace_operator(numpy.remainder)
    __pow__ = _binary_operator(numpy.power)
    __rpow__ = _binary_operator(numpy.power, reflected=True)
    __ipow__ = _inplace_operator(numpy.power)
    __and__ = _binary_operator(numpy.bitwise_and)
    __rand__ = _binary_operator(numpy.bitwise_and, reflected=True)
    __iand__ = _inplace_operator(numpy.bitwise_and)
    __or__ = _binary_operator(numpy.bitwise_or)
    __ror__ = _binary_operator(numpy.bitwise_or, reflected=True)
    __ior__ = _inplace_operator(numpy.bitwise_or)
    __xor__ = _binary_operator(numpy.bitwise_xor)
    __rxor__ = _binary_operator(numpy.bitwise_xor, reflected=True)
    __ixor__ = _inplace_operator(numpy.bitwise_xor)

    __eq__ = _binary_operator(numpy.equal)
    __ne__ = _binary_operator(numpy.not_equal)
    __lt__ = _binary_operator(numpy.less)
    __le__ = _binary_operator(numpy.less_equal)
    __gt__ = _binary_operator(numpy.greater)
    __ge__ = _binary_operator(numpy.greater_equal)
    __hash__ = None

    def __neg__(self) -> "ndarray":
        return device_call(numpy.negative, self)

    def __pos__(self) -> "ndarray":
        return device_call(numpy.positive, self)

    def __abs__(self) -> "ndarray":
        return device_call(numpy.absolute, self)

    def __invert__(self) -> "ndarray":
        return device_call(numpy.invert, self)

    # Python scalars from one-element arrays; each reads the value back to the host, as on a GPU

    def __bool__(self) -> bool:
        if self.size == 0:
            warnings.warn(
                "The truth value of an empty array is ambiguous. Returning False, but in future this "
                "will result in an error. Use `array.size > 0` to check that an array is not empty.",
                DeprecationWarning,
                # Raised by compiled code in the real library, so the warning names the caller's line.
                stacklevel=2,
            )
            return False
        if self.size > 1:
            raise ValueError(
                "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"
            )
        return bool(self.get())

    def __int__(self) -> int:
        return int(self.get())

    def __float__(self) -> float:
        return float(self.get())

    def __repr__(self) -> str:
        return repr(self.get())

    def __str__(self) -> str:
        return str(self.get())

    def __format__(self, format_spec: str) -> str:
        return format(self.get(), format_spec)
