"""cupy.ndarray: a device array whose data is a NumPy array in host memory, yet which is no NumPy array."""

import warnings

import numpy

from .cuda import runtime
from .cuda.device import Device
from .cuda.memory import MemoryPointer

_IMPLICIT_CONVERSION = (
    "Implicit conversion to a NumPy array is not allowed. "
    "Please use `.get()` to construct a NumPy array explicitly."
)
_SCALAR_TYPES = (bool, int, float, complex, numpy.bool_, numpy.number)


def on_device(host, device_id: int | None = None) -> "ndarray":
    """A device array holding ``host`` (NumPy scalars become 0-d arrays), on the current device by default."""
    array = ndarray.__new__(ndarray)
    array._host = numpy.asarray(host)
    array._device_id = runtime.getDevice() if device_id is None else device_id
    return array


def derived_from(source: "ndarray", host) -> "ndarray":
    """A result computed from ``source``: a view of it stays on its device, new data is on the current one."""
    host = numpy.asarray(host)
    shares_data = numpy.may_share_memory(host, source._host)
    return on_device(host, source._device_id if shares_data else None)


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
    if out is not None:
        return out
    if isinstance(result, tuple):
        return tuple(on_device(part) for part in result)
    return on_device(result)


def _index_item(item):
    if item is None or item is Ellipsis or isinstance(item, slice):
        return item
    if isinstance(item, ndarray):
        if item.dtype.kind not in "biu":
            raise IndexError(
                f"arrays used as indices must be of integer or boolean type. (actual: {item.dtype.type})"
            )
        return item._host
    if isinstance(item, (int, numpy.integer)) and not isinstance(item, bool):
        return item
    # Lists, host arrays and booleans index as arrays, which CuPy copies to the device first.
    return numpy.asarray(item)


def _host_index(key) -> tuple:
    items = [_index_item(item) for item in (key if isinstance(key, tuple) else (key,))]
    # With a trailing Ellipsis, integer indexing gives a 0-d view rather than a NumPy scalar, as in CuPy.
    if not any(item is Ellipsis for item in items):
        items.append(Ellipsis)
    return tuple(items)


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
        return MemoryPointer(self._host, self._device_id)

    # Host transfer, and the refusal of implicit transfers

    def get(self, stream=None) -> numpy.ndarray:
        """A copy of the array in host memory, C-contiguous."""
        return numpy.array(self._host, order="C", copy=True)

    def __array__(self, dtype=None, copy=None):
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

    def astype(self, dtype, copy=True) -> "ndarray":
        if not copy and numpy.dtype(dtype) == self.dtype:
            return self
        with numpy.errstate(all="ignore"):
            return on_device(self._host.astype(dtype))

    def copy(self, order="C") -> "ndarray":
        return on_device(numpy.array(self._host, order=order, copy=True))

    def __copy__(self) -> "ndarray":
        return self.copy()

    def __deepcopy__(self, memo) -> "ndarray":
        return self.copy()

    def fill(self, value) -> None:
        if isinstance(value, (ndarray, numpy.ndarray)):
            if value.shape != ():
                kind = "cupy" if isinstance(value, ndarray) else "numpy"
                raise ValueError(f"non-scalar {kind}.ndarray cannot be used for fill")
            value = value.get() if isinstance(value, ndarray) else value
        elif not isinstance(value, _SCALAR_TYPES):
            raise TypeError(f"Unsupported type {type(value)}")
        with numpy.errstate(all="ignore"):
            self._host.fill(value)

    # Shape

    def reshape(self, *shape, order="C") -> "ndarray":
        return derived_from(self, self._host.reshape(*shape, order=order))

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
        indices = device_call(numpy.argmax, self, axis=axis, keepdims=keepdims)
        if dtype is not None:
            indices = indices.astype(dtype, copy=False)
        if out is None:
            return indices
        out[...] = indices
        return out

    def any(self, axis=None, out=None, keepdims=False) -> "ndarray":
        return device_call(numpy.any, self, axis=axis, out=out, keepdims=keepdims)

    def all(self, axis=None, out=None, keepdims=False) -> "ndarray":
        return device_call(numpy.all, self, axis=axis, out=out, keepdims=keepdims)

    # Indexing

    def __getitem__(self, key) -> "ndarray":
        return derived_from(self, self._host[_host_index(key)])

    def __setitem__(self, key, value) -> None:
        index = _host_index(key)
        if isinstance(value, ndarray):
            value = value._host
        elif not _is_advanced(index):
            # Without index arrays CuPy fills the selection, which takes only scalars.
            if isinstance(value, numpy.ndarray) and value.shape != ():
                raise ValueError("non-scalar numpy.ndarray cannot be used for fill")
            if not isinstance(value, (numpy.ndarray, *_SCALAR_TYPES)):
                raise TypeError(f"Unsupported type {type(value)}")
        with numpy.errstate(all="ignore"):
            self._host[index] = value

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
