"""Runtime and ICudaEngine: a serialized stand-in engine loaded, with its tensors and profiles."""

from . import _binding, _logging, _plan
from ._builder import VERSION
from ._dims import Dims
from ._enums import DataType, ExecutionContextAllocationStrategy, TensorIOMode
from ._execution import IExecutionContext
from ._host_memory import IHostMemory
from ._logging import ILogger
from ._model import OnnxModel, TensorInfo

_M = _binding.MODULE


class Runtime(_binding.DeprecatedContext):
    """Deserializes engines; the stand-in pretends a GPU, so it always constructs."""

    __module__ = _M

    @_binding.signature(f"{_M}.Runtime(logger: {_M}.ILogger)")
    def __init__(self, logger) -> None:
        if not isinstance(logger, ILogger):
            raise _binding.incompatible(Runtime.__init__, logger, constructor=True)
        self._logger = logger

    @property
    def logger(self) -> ILogger:
        return self._logger

    @_binding.signature(
        f"(self: {_M}.Runtime, serialized_engine: collections.abc.Buffer) -> {_M}.ICudaEngine",
        f"(self: {_M}.Runtime, stream_reader_v2: {_M}.IStreamReaderV2) -> {_M}.ICudaEngine",
    )
    def deserialize_cuda_engine(self, serialized_engine):
        """The ICudaEngine in the buffer, or None (with the reason logged) if it could not be deserialized."""
        data = _binding.buffer_bytes(serialized_engine)
        if data is None:
            raise _binding.incompatible(Runtime.deserialize_cuda_engine, self, serialized_engine)
        try:
            plan = _plan.deserialize(data, VERSION)
        except _plan.PlanError as error:
            _logging.error(
                self._logger,
                "IRuntime::deserializeCudaEngine: Error Code 1: Serialization "
                f"(Serialization assertion failed. {error})",
            )
            return None
        from cupy.cuda import runtime

        return ICudaEngine._of(self, plan, runtime.getDevice())


class ICudaEngine(_binding.DeprecatedContext):
    """An engine for executing inference on a built network.

    Tensors are the inputs then the outputs, each in the model's order. It has no ``len`` and no
    iterator: ``for name in engine`` works through ``__getitem__``, as on the real one.
    """

    __module__ = _M

    def __init__(self) -> None:
        raise _binding.no_constructor(ICudaEngine)

    @classmethod
    def _of(cls, runtime: Runtime, plan: _plan.Plan, device: int) -> "ICudaEngine":
        engine = object.__new__(cls)
        # The engine keeps its runtime, and so the logger, alive.
        engine._runtime = runtime
        engine._logger = runtime._logger
        engine._plan = plan
        engine._device = device
        engine._tensors = {tensor.name: tensor for tensor in plan.tensors}
        by_mode = {
            mode: [TensorInfo(t.name, t.shape, t.dtype) for t in plan.tensors if t.mode == mode.value]
            for mode in (TensorIOMode.INPUT, TensorIOMode.OUTPUT)
        }
        engine._model = OnnxModel(plan.model, by_mode[TensorIOMode.INPUT], by_mode[TensorIOMode.OUTPUT])
        return engine

    @property
    def num_io_tensors(self) -> int:
        return len(self._plan.tensors)

    @property
    def num_optimization_profiles(self) -> int:
        return len(self._plan.profiles)

    @property
    def name(self) -> str:
        return "Unnamed Network 0"

    @_binding.signature(f"(self: {_M}.ICudaEngine, arg0: typing.SupportsInt) -> str")
    def __getitem__(self, arg0, /):
        index = _binding.integer(arg0, bits=32)
        if index is None:
            raise _binding.incompatible(ICudaEngine.__getitem__, self, arg0)
        if index < 0:
            index += self.num_io_tensors
        if index >= self.num_io_tensors:
            raise IndexError("Out of bounds")
        # An index still below zero reaches the library, which answers None, as the real bindings do.
        return self._tensor_name(index)

    @_binding.signature(f"(self: {_M}.ICudaEngine, index: typing.SupportsInt) -> str")
    def get_tensor_name(self, index):
        """The name of the input or output tensor at ``index``, or None (with an error logged) out of range."""
        position = _binding.integer(index, bits=32)
        if position is None:
            raise _binding.incompatible(ICudaEngine.get_tensor_name, self, index)
        return self._tensor_name(position)

    def _tensor_name(self, index: int):
        if not 0 <= index < self.num_io_tensors:
            _logging.api_usage_error(
                self._logger,
                "ICudaEngine::getIOTensorName",
                "(index >= 0) && (index < getNbIOTensors())",
                f"Index {index} is out of range for {self.num_io_tensors} tensors.",
            )
            return None
        return self._plan.tensors[index].name

    @_binding.signature(f"(self: {_M}.ICudaEngine, name: str) -> {_M}.TensorIOMode")
    def get_tensor_mode(self, name):
        tensor = self._named(ICudaEngine.get_tensor_mode, "getTensorIOMode", name)
        return TensorIOMode._of(tensor.mode if tensor else TensorIOMode.NONE.value)

    @_binding.signature(f"(self: {_M}.ICudaEngine, name: str) -> {_M}.Dims")
    def get_tensor_shape(self, name):
        """The tensor's shape, -1 for each dynamic dimension; a Dims of -1 dimensions for an unknown name."""
        tensor = self._named(ICudaEngine.get_tensor_shape, "getTensorShape", name)
        return Dims._of(tensor.shape if tensor else None)

    @_binding.signature(f"(self: {_M}.ICudaEngine, name: str) -> {_M}.DataType")
    def get_tensor_dtype(self, name):
        tensor = self._named(ICudaEngine.get_tensor_dtype, "getTensorDataType", name)
        return DataType._of(tensor.dtype if tensor else DataType.FLOAT.value)

    @_binding.signature(f"(self: {_M}.ICudaEngine, name: str, profile_index: typing.SupportsInt) -> list[{_M}.Dims]")
    def get_tensor_profile_shape(self, name, profile_index):
        """[min, opt, max] of an input under a profile; Dims of -1 dimensions (and an error) otherwise."""
        index = _binding.integer(profile_index, bits=32)
        if index is None:
            raise _binding.incompatible(ICudaEngine.get_tensor_profile_shape, self, name, profile_index)
        tensor = self._named(ICudaEngine.get_tensor_profile_shape, "getProfileShape", name, profile_index)
        if tensor is None:
            return [Dims._of(None)] * 3
        if tensor.mode != TensorIOMode.INPUT.value or not 0 <= index < self.num_optimization_profiles:
            _logging.api_usage_error(
                self._logger,
                "ICudaEngine::getProfileShape",
                "isInput && profileIndex >= 0 && profileIndex < getNbOptimizationProfiles()",
                f"{tensor.name} has no shapes in profile {index}.",
            )
            return [Dims._of(None)] * 3
        return [Dims._of(shape) for shape in self._plan.profiles[index][tensor.name]]

    def _named(self, method, call: str, name, *more):
        """The tensor called ``name``, or None with an error logged if the engine has none of that name."""
        key = _binding.text(name)
        if key is None:
            raise _binding.incompatible(method, self, name, *more)
        tensor = self._tensors.get(key)
        if tensor is None:
            _logging.api_usage_error(
                self._logger,
                f"ICudaEngine::{call}",
                "tensor != nullptr",
                f"Given invalid tensor name: {key}. Get valid tensor names with getIOTensorName().",
            )
        return tensor

    @_binding.signature(
        f"(self: {_M}.ICudaEngine, strategy: {_M}.ExecutionContextAllocationStrategy = "
        f"<ExecutionContextAllocationStrategy.STATIC: 0>) -> {_M}.IExecutionContext",
        f"(self: {_M}.ICudaEngine, runtime_config: {_M}.IRuntimeConfig = None) -> {_M}.IExecutionContext",
    )
    def create_execution_context(self, strategy=ExecutionContextAllocationStrategy.STATIC):
        """A new execution context for this engine."""
        if not isinstance(strategy, ExecutionContextAllocationStrategy):
            raise _binding.incompatible(ICudaEngine.create_execution_context, self, strategy)
        return IExecutionContext._of(self)

    @_binding.signature(f"(self: {_M}.ICudaEngine) -> {_M}.IHostMemory")
    def serialize(self) -> IHostMemory:
        """The engine in the form ``Runtime.deserialize_cuda_engine`` reads."""
        return IHostMemory._of(_plan.serialize(self._plan))
