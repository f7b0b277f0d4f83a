"""IExecutionContext: input shapes and buffer addresses for one engine, and runs of it queued on CUDA streams.

A run reads its inputs from, and writes its outputs to, the memory of CuPy stand-in arrays at the
bound addresses, running the engine's ONNX model with ONNX Runtime when the stream is synchronized.
A run that CUDA would not order after the work of CuPy's current stream reads its inputs as the
context's previous run found them, as an engine that starts before that work lands does.
"""

import ctypes
import functools
import math
import weakref
from typing import NamedTuple

import numpy

from . import _binding, _logging
from ._dims import Dims, as_dims
from ._enums import TensorIOMode
from ._model import ModelError, numpy_type

_M = _binding.MODULE


class _Binding(NamedTuple):
    """One tensor of a queued run: where its data is, and what it holds there."""

    name: str
    address: int
    shape: tuple[int, ...]
    dtype: type
    nbytes: int
    is_input: bool


class IExecutionContext(_binding.DeprecatedContext):
    """Context for executing inference using an ICudaEngine."""

    __module__ = _M

    def __init__(self) -> None:
        raise _binding.no_constructor(IExecutionContext)

    @classmethod
    def _of(cls, engine) -> "IExecutionContext":
        context = object.__new__(cls)
        # The context keeps its engine alive, as the bindings do.
        context._engine = engine
        context._logger = engine._logger
        context.name = ""
        inputs = [t for t in engine._plan.tensors if t.mode == TensorIOMode.INPUT.value]
        # Input name -> shape; an input with dynamic dimensions has none until one is set.
        context._input_shapes = {t.name: (None if -1 in t.shape else t.shape) for t in inputs}
        context._addresses: dict[str, int] = {}
        # Tensor name -> the CuPy stand-in array whose address was bound, held weakly.
        context._bound_arrays: dict[str, weakref.ref | None] = {}
        # Input address -> what the latest run read there.
        context._inputs_read: dict[int, numpy.ndarray] = {}
        return context

    @property
    def engine(self):
        return self._engine

    @property
    def active_optimization_profile(self) -> int:
        return 0

    # Shapes

    @_binding.signature(
        f"(self: {_M}.IExecutionContext, name: str, shape: tuple) -> bool",
        f"(self: {_M}.IExecutionContext, name: str, shape: list) -> bool",
        f"(self: {_M}.IExecutionContext, name: str, shape: {_M}.Dims) -> bool",
    )
    def set_input_shape(self, name, shape) -> bool:
        """Sets the shape of an input; False (with the reason logged) for a shape the engine cannot take."""
        key = _binding.text(name)
        dims = self._given_shape(shape) if key is not None else None
        if dims is None:
            raise _binding.incompatible(IExecutionContext.set_input_shape, self, name, shape)
        problem = self._shape_problem(key, dims)
        if problem is not None:
            _logging.api_usage_error(self._logger, "IExecutionContext::setInputShape", *problem)
            return False
        self._input_shapes[key] = dims
        return True

    @staticmethod
    def _given_shape(shape):
        if isinstance(shape, (tuple, list)):
            # The bindings copy a tuple or list into Dims themselves, as 32-bit ints.
            if len(shape) > Dims.MAX_DIMS:
                raise RuntimeError("The number of input dims exceeds the maximum allowed number of dimensions")
            dims = [_binding.integer(d, bits=32) for d in shape]
            if None in dims:
                raise RuntimeError(_binding.cast_error(shape[dims.index(None)]).args[0])
            return tuple(dims)
        converted = as_dims(shape)
        return None if converted is None else tuple(converted._dims)

    def _shape_problem(self, name: str, dims: tuple):
        """(condition, detail) of the check a shape fails for an input, or None if the engine takes it."""
        tensor = self._engine._tensors.get(name)
        if tensor is None or tensor.mode != TensorIOMode.INPUT.value:
            return "tensor != nullptr && isInput", f"Given invalid input tensor name: {name}."
        if len(dims) != len(tensor.shape):
            return (
                "engineDims.nbDims == dims.nbDims",
                f"Set dimensions {_listed(dims)} for input {name} have {len(dims)} dimensions, "
                f"the engine's {len(tensor.shape)}.",
            )
        if any(fixed != -1 and fixed != d for fixed, d in zip(tensor.shape, dims)):
            return (
                "engineDims.d[i] == dims.d[i]",
                f"Static dimension mismatch while setting input shape for {name}. "
                f"Set dimensions are {_listed(dims)}. Expected dimensions are {_listed(tensor.shape)}.",
            )
        low, _, high = self._engine._plan.profiles[0][name]
        if not all(a <= d <= b for a, d, b in zip(low, dims, high)):
            return (
                "satisfyProfile",
                f"Set dimension {_listed(dims)} for tensor {name} does not satisfy any optimization profiles. "
                f"Valid range for profile 0: {_listed(low)}..{_listed(high)}.",
            )
        return None

    @property
    def all_binding_shapes_specified(self) -> bool:
        return None not in self._input_shapes.values()

    @_binding.signature(f"(self: {_M}.IExecutionContext) -> list[str]")
    def infer_shapes(self) -> list:
        """The names of the inputs whose shapes are still to be set; empty once every shape is known."""
        missing = [name for name, shape in self._input_shapes.items() if shape is None]
        if not missing and self._output_shapes() is None:
            raise RuntimeError("infer_shapes error code: -1")
        return missing

    @_binding.signature(f"(self: {_M}.IExecutionContext, name: str) -> {_M}.Dims")
    def get_tensor_shape(self, name) -> Dims:
        """The tensor's shape in this context: concrete once the input shapes it depends on are set."""
        key = _binding.text(name)
        if key is None:
            raise _binding.incompatible(IExecutionContext.get_tensor_shape, self, name)
        tensor = self._engine._tensors.get(key)
        if tensor is None:
            _logging.api_usage_error(
                self._logger,
                "IExecutionContext::getTensorShape",
                "tensor != nullptr",
                f"Given invalid tensor name: {key}. Get valid tensor names with getIOTensorName().",
            )
            return Dims._of(None)
        return Dims._of(self._current_shapes().get(key, tensor.shape))

    def _current_shapes(self) -> dict[str, tuple]:
        """Every tensor's shape as far as the set input shapes decide it."""
        tensors = self._engine._plan.tensors
        inputs = [t for t in tensors if t.mode == TensorIOMode.INPUT.value]
        shapes = {t.name: self._input_shapes.get(t.name) or t.shape for t in inputs}
        outputs = [t for t in tensors if t.mode == TensorIOMode.OUTPUT.value]
        computed = self._output_shapes() if self.all_binding_shapes_specified else None
        for index, tensor in enumerate(outputs):
            shapes[tensor.name] = computed[index] if computed is not None else tensor.shape
        return shapes

    def _output_shapes(self):
        """The output shapes for the set input shapes; None, with the reason logged, if they cannot be found."""
        outputs = [t for t in self._engine._plan.tensors if t.mode == TensorIOMode.OUTPUT.value]
        if all(-1 not in t.shape for t in outputs):
            return [t.shape for t in outputs]
        try:
            return self._engine._model.output_shapes(self._input_shapes)
        except ModelError as error:
            _logging.error(self._logger, f"IExecutionContext::inferShapes: Error Code 7: Internal Error ({error.desc})")
            return None

    # Addresses

    @_binding.signature(f"(self: {_M}.IExecutionContext, name: str, memory: typing.SupportsInt) -> bool")
    def set_tensor_address(self, name, memory) -> bool:
        """Binds device memory to an input or output; False (with the reason logged) for an unknown name."""
        key, address = _binding.text(name), _binding.integer(memory, signed=False)
        if key is None or address is None:
            raise _binding.incompatible(IExecutionContext.set_tensor_address, self, name, memory)
        if key not in self._engine._tensors:
            _logging.api_usage_error(
                self._logger,
                "IExecutionContext::setTensorAddress",
                "tensor != nullptr",
                f"Given invalid tensor name: {key}. Get valid tensor names with getIOTensorName().",
            )
            return False
        self._addresses[key] = address
        self._bound_arrays[key] = _array_at(address)
        return True

    @_binding.signature(f"(self: {_M}.IExecutionContext, name: str) -> int")
    def get_tensor_address(self, name) -> int:
        key = _binding.text(name)
        if key is None:
            raise _binding.incompatible(IExecutionContext.get_tensor_address, self, name)
        return self._addresses.get(key, 0)

    # Execution

    @_binding.signature(f"(self: {_M}.IExecutionContext, stream_handle: typing.SupportsInt) -> bool")
    def execute_async_v3(self, stream_handle) -> bool:
        """Queues a run of the engine on the CUDA stream ``stream_handle``; False (and the reason logged) if it cannot.

        The run happens when the stream is synchronized; on the null stream (0) it happens at once.
        """
        handle = _binding.integer(stream_handle, signed=False)
        if handle is None:
            raise _binding.incompatible(IExecutionContext.execute_async_v3, self, stream_handle)
        from cupy.cuda import stream

        problem = self._device_problem(handle, stream) or self._shapes_problem()
        bindings = None
        if problem is None:
            bindings, problem = self._bindings()
        if problem is not None:
            _logging.error(self._logger, f"IExecutionContext::enqueueV3: Error Code 3: API Usage Error ({problem})")
            return False
        sees_current_work = stream._sees_current_work(handle)
        run = functools.partial(_run, self._engine, bindings, self._logger, self._inputs_read, sees_current_work)
        if handle == 0:
            run()
            return True
        if not stream._enqueue(handle, run):
            _logging.error(self._logger, f"IExecutionContext::enqueueV3: the stream {handle:#x} no longer exists.")
            return False
        return True

    def _device_problem(self, handle: int, stream):
        from cupy.cuda import runtime

        current, device = runtime.getDevice(), self._engine._device
        if current != device:
            return f"The current CUDA device is {current}; the engine was deserialized on device {device}."
        if handle == 0:
            return None
        found = stream._stream_with_handle(handle)
        if found is None:
            return f"{handle:#x} is not the handle of a CUDA stream."
        if found.device_id != current:
            return f"The stream {handle:#x} belongs to device {found.device_id}, the current device is {current}."
        return None

    def _shapes_problem(self):
        for name, shape in self._input_shapes.items():
            if shape is None:
                return (
                    f"Input tensor {name} has dynamic dimensions and no shape. "
                    "Call setInputShape before enqueue/execute."
                )
        return None

    def _bindings(self):
        """The run's tensors with their memory checked, and None; or None and what is wrong."""
        from cupy.cuda import memory

        shapes = self._current_shapes()
        if any(-1 in shape for shape in shapes.values()):
            return None, "The output shapes could not be inferred from the input shapes."
        bindings = []
        for tensor in self._engine._plan.tensors:
            is_input = tensor.mode == TensorIOMode.INPUT.value
            shape = shapes[tensor.name]
            try:
                dtype = numpy_type(tensor.dtype)
            except ModelError as error:
                return None, f"{tensor.name}: {error.desc}"
            nbytes = math.prod(shape) * numpy.dtype(dtype).itemsize
            address = self._addresses.get(tensor.name, 0)
            if nbytes and not address:
                kind = "input" if is_input else "output"
                return None, (
                    f"Address is not set for {kind} tensor {tensor.name}. Call setTensorAddress before enqueue/execute."
                )
            if nbytes:
                bound = self._bound_arrays.get(tensor.name)
                array = bound() if bound is not None else None
                region = memory._region_at(address)
                problem = _memory_problem(region, array, tensor.name, address, nbytes, self._engine._device)
                if problem is not None:
                    return None, problem
            bindings.append(_Binding(tensor.name, address, shape, dtype, nbytes, is_input))
        return bindings, None


def _array_at(address: int):
    """A weak reference to the CuPy stand-in array whose ``data.ptr`` is ``address``, or None."""
    from cupy.cuda import memory

    region = memory._region_at(address)
    return weakref.ref(region.array) if region is not None and region.array is not None else None


def _memory_problem(region, array, name: str, address: int, nbytes: int, device: int):
    """What makes the memory at ``address`` unfit to hold ``nbytes`` of a tensor; None if it is fit.

    ``array`` is the host data of the array whose address was bound, if it still lives. These
    checks are the stand-in's own: a GPU would read or write whatever lies there.
    """
    where = f"The address {address:#x} bound to tensor {name}"
    if region is None:
        return f"{where} lies in no live CuPy allocation."
    if array is not None and not array.flags.c_contiguous:
        return f"{where} belongs to an array that is not C-contiguous."
    room = array.nbytes if array is not None else region.available
    if room < nbytes:
        return f"{where} has {room} bytes; the tensor's shape needs {nbytes}."
    if region.device_id != device:
        return f"{where} is memory of device {region.device_id}; the engine runs on device {device}."
    return None


def _run(engine, bindings: list[_Binding], logger, inputs_read: dict, sees_current_work: bool) -> None:
    """Runs the engine on the bound memory: the queued work of ``execute_async_v3``.

    Unless the run comes after the work of the stream that was current when it was queued, it reads
    each input as the previous run read it there (``inputs_read``), or as never written.
    """
    from cupy.cuda import memory

    # Holding the regions keeps the memory alive while the run reads and writes it.
    regions = [memory._region_at(b.address) if b.nbytes else None for b in bindings]
    for binding, region in zip(bindings, regions):
        if binding.nbytes and (region is None or region.available < binding.nbytes):
            _logging.error(
                logger,
                f"IExecutionContext::enqueueV3: the memory bound to tensor {binding.name} was freed before the "
                "stream was synchronized; the engine did not run.",
            )
            return
    inputs = [b for b in bindings if b.is_input]
    feeds = {b.name: _read(b) if sees_current_work else _read_before_current_work(b, inputs_read) for b in inputs}
    inputs_read.clear()
    inputs_read.update((b.address, feeds[b.name]) for b in inputs if b.nbytes)
    try:
        results = engine._model.run(feeds)
    except ModelError as error:
        _logging.error(logger, f"IExecutionContext::enqueueV3: Error Code 7: Internal Error ({error.desc})")
        return
    for binding, result in zip([b for b in bindings if not b.is_input], results):
        if tuple(result.shape) != binding.shape:
            _logging.error(
                logger,
                f"IExecutionContext::enqueueV3: output {binding.name} came out with shape {_listed(result.shape)}, "
                f"not {_listed(binding.shape)}; its buffer was left as it was.",
            )
            continue
        data = numpy.ascontiguousarray(result, dtype=binding.dtype)
        if binding.nbytes:
            ctypes.memmove(binding.address, data.ctypes.data, binding.nbytes)
    del regions


def _read(binding: _Binding) -> numpy.ndarray:
    if not binding.nbytes:
        return numpy.zeros(binding.shape, binding.dtype)
    raw = (ctypes.c_char * binding.nbytes).from_address(binding.address)
    return numpy.frombuffer(raw, binding.dtype).reshape(binding.shape).copy()


def _read_before_current_work(binding: _Binding, inputs_read: dict) -> numpy.ndarray:
    earlier = inputs_read.get(binding.address)
    if earlier is not None and earlier.shape == binding.shape and earlier.dtype == binding.dtype:
        return earlier
    # Memory no run has read: all bits set, NaN in every floating-point type.
    return numpy.frombuffer(b"\xff" * binding.nbytes, binding.dtype).reshape(binding.shape).copy()


def _listed(dims) -> str:
    return "[" + ",".join(str(d) for d in dims) + "]"
