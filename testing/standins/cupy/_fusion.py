"""``cupy.fuse``: a Python function of element-wise operations, run as one kernel.

CuPy traces the function once per argument types, with stand-ins for the array arguments, and
compiles what it traced into one element-wise kernel. Here the body runs with NumPy on the arrays
themselves, handed to it as ``_ArrayProxy`` views that refuse what CuPy's proxies refuse, and the
call counts as one device operation, with one new buffer for every array it returns.

What CuPy 14.2's fusion takes, and what this stand-in takes alike:

- arguments: device arrays, and Python or NumPy scalars and None; anything else is a
  ``TypeError``. Without a device array among them the function is called as it is.
- in the body: arithmetic, comparisons and CuPy's ufuncs (``cp.clip``, ``cp.rint``, ``cp.where``
  with three arguments, ...), ``astype``, ``copy``, ``x[...] = v`` and ``x[:] = v``, in-place
  operators on the arguments, and indexing of an argument by integers, None, Ellipsis and the
  slices ``:`` and ``::-1``. ``shape``, ``reshape``, ``transpose``, ``len``, iteration, other
  slices, index arrays and conversion to a Python scalar are refused, as are ``abs(x)``, unary ``+x``
  and a scalar raised to an array's power (``2 ** x``), which its traced arrays do not define; so are routines that are
  not element-wise (joining, gathering, creating arrays) and device arrays that the body reaches
  from outside its arguments (a closure or a module global).
- results: None, an array or a tuple of arrays; each is a new C-contiguous array of the shape of all
  the array arguments broadcast together, whatever part of them it was computed from.

Where this stand-in departs from CuPy, it refuses more:

- reductions (``sum``, ``max``, ...), which CuPy fuses with some limits;
- a result computed from scalar arguments alone, which CuPy writes into an array of the
  arguments' broadcast shape;
- a device array named in the body's closure or globals even where the body does not use it;
- a host (NumPy) array argument with a ``TypeError``, where CuPy fails an assertion;

and it lets through what CuPy refuses, or does more, in these:

- scalar arguments reach the body as the scalars given (NumPy's dtype rules take them only as
  they are), so a truth test of one passes here;
- the arrays that CuPy's routines (``cp.clip``, ...) return inside the body are plain stand-in
  arrays, so what the body does with them is judged only by the operations it runs: a ``shape``
  or a ``reshape`` of one passes here;
- a body refused for an operation it ran may already have written into its arguments.
"""

import functools

import numpy

from . import _device_work
from ._device_work import active as _counting
from ._ndarray import ndarray, on_device

_ARGUMENT_TYPES = (ndarray, numpy.ndarray, numpy.generic, int, float, complex, bool, type(None))
# The element-wise operations of the stand-in's arrays that are not NumPy ufuncs by name.
_ELEMENT_WISE = frozenset({"astype", "copy", "clip", "around", "where"})
_NOT_A_SCALAR = "Cannot convert to Python scalar in cupy.fuse"
_FULL_SLICE_STEPS = (1, -1, None)


def fuse(*args, **kwargs):
    """Decorator that fuses a function: ``@fuse``, ``@fuse()`` or ``@fuse(kernel_name=...)``."""

    def wrapper(f, kernel_name=None):
        return Fusion(f, kernel_name)

    if len(args) == 1 and len(kwargs) == 0 and callable(args[0]):
        return functools.update_wrapper(wrapper(args[0]), args[0])
    return lambda f: functools.update_wrapper(wrapper(f, *args, **kwargs), f)


class Fusion:
    """A fused function: calling it runs the body as one kernel."""

    def __init__(self, func, name=None):
        self.func = func
        self.name = name or func.__name__
        code = getattr(func, "__code__", None)
        self._global_names = () if code is None else tuple(_global_names(code))

    def __repr__(self):
        return f"<Fusion '{self.name}'>"

    def clear_cache(self):
        pass

    def __call__(self, *args):
        if _device_work.is_fusing():
            # Inside another fused body it is part of that kernel.
            return self.func(*args)
        if not any(isinstance(arg, ndarray) for arg in args):
            return self.func(*args)
        if not all(isinstance(arg, _ARGUMENT_TYPES) for arg in args):
            given = ", ".join(repr(type(arg)) for arg in args)
            raise TypeError(f"Invalid argument type for '{self.name}': ({given})")
        for arg in args:
            if isinstance(arg, numpy.ndarray):
                raise TypeError(f"Unsupported input type {type(arg)}.")
        _refuse_captured_arrays(self.func, self._global_names)
        with _device_work.fusing() as body:
            result = self.func(*[_proxy(arg) if isinstance(arg, ndarray) else arg for arg in args])
        _refuse_work_no_kernel_does(self.name, body)
        outputs = _outputs(result)
        if _counting:
            _device_work.operation(self.name)
        arrays = [arg._host for arg in args if isinstance(arg, ndarray)]
        written = _written(outputs, arrays, numpy.broadcast_shapes(*(host.shape for host in arrays)))
        if result is None:
            return None
        return written if isinstance(result, tuple) else written[0]


def _outputs(result) -> tuple:
    if result is None:
        return ()
    if isinstance(result, tuple):
        if not all(isinstance(output, ndarray) for output in result):
            raise ValueError("The all elements of return value of fused function must be of _ArrayProxy type.")
        return result
    if isinstance(result, ndarray):
        return (result,)
    raise ValueError("The return value of fused functions must be `None`, ndarray or a tuple of ndarays.")


def _written(outputs: tuple, arguments: list, shape: tuple) -> tuple:
    """The kernel writes each result into a new C-contiguous array of the arguments' broadcast ``shape`` (the
    kernel's: a result computed from some arguments only is spread over it). One the body made so is taken as
    it is, unless it is an argument's memory or another result's."""
    written = []
    for output in outputs:
        host = output._host
        if host.shape != shape:
            host = numpy.array(numpy.broadcast_to(host, shape), order="C", copy=True)
        taken = arguments + [array._host for array in written]
        if (
            host.base is not None
            or not host.flags.c_contiguous
            or any(numpy.may_share_memory(host, other) for other in taken)
        ):
            host = numpy.array(host, order="C", copy=True)
        written.append(on_device(host))
    return tuple(written)


def _refuse_work_no_kernel_does(name: str, body: _device_work.DeviceWork) -> None:
    if body.to_host or body.to_device:
        raise TypeError(f"{_NOT_A_SCALAR}: the body of '{name}' copies between host and device")
    for operation in body.operation_names:
        if operation not in _ELEMENT_WISE and not isinstance(getattr(numpy, operation, None), numpy.ufunc):
            # CuPy's routines refuse the proxies with a TypeError of their own.
            raise TypeError(
                f"'{name}' runs {operation}, which is no element-wise operation: a fused function holds only those"
            )


def _refuse_captured_arrays(func, global_names: tuple) -> None:
    """Device arrays that the body reaches other than through its arguments: CuPy's trace refuses them."""
    values = [cell.cell_contents for cell in getattr(func, "__closure__", None) or () if _filled(cell)]
    namespace = getattr(func, "__globals__", {})
    values += [namespace[name] for name in global_names if name in namespace]
    if any(isinstance(value, ndarray) for value in values):
        raise TypeError("Concrete ndarray is not supported in fusion.")


def _filled(cell) -> bool:
    """Whether a closure cell holds a value yet (reading an empty one raises ValueError)."""
    try:
        _ = cell.cell_contents
    except ValueError:
        return False
    return True


def _global_names(code) -> set:
    names = set(code.co_names)
    for constant in code.co_consts:
        if hasattr(constant, "co_names"):
            names |= _global_names(constant)
    return names


def _proxy(array: ndarray) -> "_ArrayProxy":
    return _proxy_of(array._host, array._device_id)


def _proxy_of(host: numpy.ndarray, device_id: int) -> "_ArrayProxy":
    proxy = _ArrayProxy.__new__(_ArrayProxy)
    proxy._host = host
    proxy._device_id = device_id
    return proxy


class _Absent:
    """A member of device arrays that the body's array proxies do not have."""

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        raise AttributeError(f"'_ArrayProxy' object has no attribute '{self.name}'")


def _traced(operator_name: str):
    """An operator of the proxies: the device array's, with the result a proxy again."""
    operator = getattr(ndarray, operator_name)

    def traced(self, *operands):
        result = operator(self, *operands)
        return _proxy(result) if isinstance(result, ndarray) and not isinstance(result, _ArrayProxy) else result

    traced.__name__ = operator_name
    return traced


def _refused_reduction(name: str):
    def reduction(self, *args, **kwargs):
        raise NotImplementedError(f"{name} in a fused function: the CuPy stand-in fuses element-wise functions only")

    return reduction


class _ArrayProxy(ndarray):
    """An array argument as the body of a fused function sees it."""

    __slots__ = ()

    size, nbytes, strides, T, device, data = (_Absent() for _ in range(6))
    get, reshape, transpose, ravel, fill, argmax, mean = (_Absent() for _ in range(7))

    @property
    def shape(self):
        raise NotImplementedError("`shape` is not supported, currently.")

    def __repr__(self):
        return f"_ArrayProxy([...], dtype='{self.dtype.char}', ndim={self.ndim})"

    __str__ = __repr__

    def __format__(self, format_spec):
        return format(repr(self), format_spec)

    def __len__(self):
        raise TypeError("object of type '_ArrayProxy' has no len()")

    def __iter__(self):
        raise TypeError("'_ArrayProxy' object is not iterable")

    def __bool__(self):
        raise TypeError(_NOT_A_SCALAR)

    def __int__(self):
        raise TypeError(_NOT_A_SCALAR)

    def __float__(self):
        raise TypeError(_NOT_A_SCALAR)

    def __complex__(self):
        raise TypeError(_NOT_A_SCALAR)

    def astype(self, dtype, order=None, casting=None, subok=None, copy=True):
        for option, value in (("order", order), ("casting", casting), ("subok", subok)):
            if value is not None:
                raise TypeError(f"{option} is not supported yet")
        if not copy and self.dtype == numpy.dtype(dtype):
            return self
        with numpy.errstate(all="ignore"):
            return _proxy_of(self._host.astype(dtype), self._device_id)

    def copy(self):
        return _proxy_of(self._host.copy(), self._device_id)

    def __getitem__(self, key):
        items = key if isinstance(key, tuple) else (key,)
        for item in items:
            # CuPy means to refuse index arrays as advanced indexing, yet tests the tuple of indices for
            # being one: they meet the refusal of any other type.
            if not (isinstance(item, (int, slice)) or item is None or item is Ellipsis):
                raise IndexError("Indices must be integers, slices, ellipsis, None or integer or boolean arrays.")
            if isinstance(item, slice) and not (
                item.start is None and item.stop is None and item.step in _FULL_SLICE_STEPS
            ):
                raise NotImplementedError(
                    "Only full range ``x[::]`` or reverse ``x[::-1]`` is supported for basic slicing in CuPy fusion."
                )
        return _proxy_of(self._host[items], self._device_id)

    def __setitem__(self, key, value):
        if not (key is Ellipsis or key == slice(None)):
            raise ValueError("The fusion supports `[...]` or `[:]`.")
        source = value._host if isinstance(value, ndarray) else value
        with numpy.errstate(all="ignore"):
            numpy.copyto(self._host, source, casting="same_kind")

    # CuPy's traced arrays define no abs(), unary + or reflected power: abs(x), +x and 2 ** x fail as they
    # would on an object without them (cp.absolute(x) and cp.power(2, x) are the fusable spellings).
    def __abs__(self):
        raise TypeError(f"bad operand type for abs(): '{type(self).__name__}'")

    def __pos__(self):
        raise TypeError(f"bad operand type for unary +: '{type(self).__name__}'")

    def __rpow__(self, other):
        return NotImplemented

    sum = _refused_reduction("sum")
    prod = _refused_reduction("prod")
    max = _refused_reduction("max")
    min = _refused_reduction("min")
    all = _refused_reduction("all")
    any = _refused_reduction("any")
    __hash__ = None


for _operator in (
    "__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__", "__rtruediv__",
    "__floordiv__", "__rfloordiv__", "__mod__", "__rmod__", "__pow__", "__and__", "__rand__",
    "__or__", "__ror__", "__xor__", "__rxor__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__",
    "__neg__", "__invert__",
):  # fmt: skip
    setattr(_ArrayProxy, _operator, _traced(_operator))
