"""Builder: checks a parsed network against the build settings and serializes it as a stand-in engine."""

from . import _binding, _config, _logging, _plan, _tf32
from ._config import IBuilderConfig
from ._enums import BuilderFlag, MemoryPoolType, TensorIOMode
from ._host_memory import IHostMemory
from ._logging import ILogger
from ._model import ModelError, OnnxModel
from ._network import INetworkDefinition
from ._profile import IOptimizationProfile

_M = _binding.MODULE
VERSION = "11.4.0.106"


class _BuildFailed(Exception):
    """Ends a build that has logged why; the builder then returns None."""


class Builder(_binding.DeprecatedContext):
    """Builds an engine from an INetworkDefinition; the stand-in pretends a GPU, so it always constructs."""

    __module__ = _M

    @_binding.signature(f"{_M}.Builder(logger: {_M}.ILogger)")
    def __init__(self, logger) -> None:
        if not isinstance(logger, ILogger):
            raise _binding.incompatible(Builder.__init__, logger, constructor=True)
        self._logger = logger

    @property
    def logger(self) -> ILogger:
        return self._logger

    @_binding.signature(f"(self: {_M}.Builder, flags: typing.SupportsInt = 0) -> {_M}.INetworkDefinition")
    def create_network(self, flags=0) -> INetworkDefinition:
        """An empty network; ``flags`` are NetworkDefinitionCreationFlag bits combined with bitwise OR."""
        value = _binding.integer(flags, bits=32, signed=False)
        if value is None:
            raise _binding.incompatible(Builder.create_network, self, flags)
        return INetworkDefinition._of(self, value)

    @_binding.signature(f"(self: {_M}.Builder) -> {_M}.IBuilderConfig")
    def create_builder_config(self) -> IBuilderConfig:
        return IBuilderConfig._of(self)

    @_binding.signature(f"(self: {_M}.Builder) -> {_M}.IOptimizationProfile")
    def create_optimization_profile(self) -> IOptimizationProfile:
        return IOptimizationProfile._of()

    @_binding.signature(
        f"(self: {_M}.Builder, network: {_M}.INetworkDefinition, config: {_M}.IBuilderConfig) -> {_M}.IHostMemory",
        f"(self: {_M}.Builder, network: {_M}.INetworkDefinition, config: {_M}.IBuilderConfig, "
        f"kernel_text: object) -> {_M}.IHostMemory",
    )
    def build_serialized_network(self, network, config):
        """Builds and serializes the network: an IHostMemory, or None (with the reason logged) on failure."""
        if not isinstance(network, INetworkDefinition) or not isinstance(config, IBuilderConfig):
            raise _binding.incompatible(Builder.build_serialized_network, self, network, config)
        try:
            return IHostMemory._of(_Build(self._logger, network, config).run())
        except _BuildFailed:
            return None


def _usage_error(logger, detail: str) -> _BuildFailed:
    _logging.error(logger, f"IBuilder::buildSerializedNetwork: Error Code 4: API Usage Error ({detail})")
    return _BuildFailed()


class _Build:
    """One engine build, in the phases it reports to the config's progress monitor."""

    def __init__(self, logger, network: INetworkDefinition, config: IBuilderConfig) -> None:
        self.logger = logger
        self.network = network
        self.config = config
        self.monitor = config.progress_monitor
        self.open_phases: list[str] = []

    def run(self) -> bytes:
        model = self.network._model
        if model is None or not model.outputs:
            raise _usage_error(self.logger, "Network must have at least one output.")
        _logging.info(
            self.logger, f"Building an engine for {len(model.inputs)} inputs and {len(model.outputs)} outputs"
        )
        try:
            self._start("Building engine", None, 3)
            self._start("Checking network and profiles", "Building engine", 1)
            profiles = self._checked_profiles(model)
            self._step("Checking network and profiles", 0)
            self._finish()
            self._step("Building engine", 0)
            self._start("Finding output shapes", "Building engine", len(profiles))
            output_shapes = self._output_shapes(model, profiles)
            self._finish()
            self._step("Building engine", 1)
            self._start("Serializing engine", "Building engine", 1)
            engine = self._serialize(model, profiles, output_shapes)
            self._step("Serializing engine", 0)
            self._finish()
            self._step("Building engine", 2)
            self._finish()
        finally:
            while self.open_phases:
                self._finish()
        _logging.info(self.logger, f"Engine built: {len(engine)} bytes")
        return engine

    # Progress reports

    def _start(self, phase: str, parent: str | None, steps: int) -> None:
        self.open_phases.append(phase)
        if self.monitor is not None:
            _config.monitor_phase_start(self.monitor, phase, parent, steps)

    def _step(self, phase: str, step: int) -> None:
        if self.monitor is not None and not _config.monitor_step_complete(self.monitor, phase, step):
            _logging.error(self.logger, "IBuilder::buildSerializedNetwork: the progress monitor cancelled the build.")
            raise _BuildFailed()

    def _finish(self) -> None:
        phase = self.open_phases.pop()
        if self.monitor is not None:
            _config.monitor_phase_finish(self.monitor, phase)

    # The build's work

    def _checked_profiles(self, model: OnnxModel) -> list[dict]:
        """The shape ranges of every input per profile, after checking the profiles against the network."""
        inputs = {info.name: info.shape for info in model.inputs}
        profiles = [profile._ranges() for profile in self.config._profiles]
        dynamic = [name for name, shape in inputs.items() if -1 in shape]
        if dynamic and not profiles:
            raise _usage_error(
                self.logger, "Network has dynamic or shape inputs, but no optimization profile has been defined."
            )
        checked = []
        for index, ranges in enumerate(profiles or [{}]):
            for name in ranges:
                if name not in inputs:
                    raise _usage_error(self.logger, f"{name}: profile {index} names a tensor that is no network input.")
            checked.append(
                {name: self._input_range(name, shape, ranges.get(name), index) for name, shape in inputs.items()}
            )
        return checked

    def _input_range(self, name: str, shape: tuple, given, index: int) -> tuple:
        if given is None:
            if -1 in shape:
                raise _usage_error(self.logger, f"{name}: dynamic input is missing dimensions in profile {index}.")
            return (shape, shape, shape)
        low, optimum, high = (tuple(dims) for dims in given)
        if len(low) != len(shape):
            raise _usage_error(
                self.logger,
                f"{name}: number of dimensions is {len(shape)} in the network and {len(low)} in profile {index}.",
            )
        for axis, fixed in enumerate(shape):
            if fixed != -1 and not low[axis] == optimum[axis] == high[axis] == fixed:
                raise _usage_error(
                    self.logger,
                    f"{name}: for dimension number {axis} in profile {index} does not match network definition "
                    f"(got min={low[axis]}, opt={optimum[axis]}, max={high[axis]}), expected min=opt=max={fixed}).",
                )
        return (low, optimum, high)

    def _output_shapes(self, model: OnnxModel, profiles: list[dict]) -> list[tuple]:
        """The outputs' shapes as the engine reports them: -1 where a dynamic input dimension moves them.

        The model runs on zeros at each profile's minimum shapes and again with every dynamic input
        dimension one larger (inside the profile where it allows; a run outside it that the model
        refuses is retried inside); an output dimension that differs between the runs is dynamic.
        """
        dynamic = {info.name: [axis for axis, d in enumerate(info.shape) if d == -1] for info in model.inputs}
        found: list[tuple] | None = None
        for index, ranges in enumerate(profiles):
            low = {name: ranges[name][0] for name in ranges}
            shapes = [self._shapes_at(model, low, index)]
            if any(dynamic.values()):
                shapes.append(self._shapes_with_larger_dims(model, ranges, dynamic, index))
            for step_shapes in shapes:
                found = step_shapes if found is None else _merged(found, step_shapes)
            self._step("Finding output shapes", index)
        return found

    def _shapes_with_larger_dims(self, model: OnnxModel, ranges: dict, dynamic: dict, index: int) -> list[tuple]:
        def larger(inside_only: bool) -> dict:
            shapes = {}
            for name, (low, _, high) in ranges.items():
                shape = list(low)
                for axis in dynamic[name]:
                    if low[axis] < high[axis] or not inside_only:
                        shape[axis] = low[axis] + 1
                shapes[name] = tuple(shape)
            return shapes

        try:
            return model.output_shapes(larger(inside_only=False))
        except ModelError:
            return self._shapes_at(model, larger(inside_only=True), index)

    def _shapes_at(self, model: OnnxModel, input_shapes: dict, index: int) -> list[tuple]:
        try:
            return model.output_shapes(input_shapes)
        except ModelError as error:
            raise _usage_error(
                self.logger, f"The network cannot run with the shapes of profile {index} ({input_shapes}): {error.desc}"
            ) from None

    def _serialize(self, model: OnnxModel, profiles: list[dict], output_shapes: list[tuple]) -> bytes:
        flags = self.config._flags
        tensors = [_plan.PlanTensor(i.name, TensorIOMode.INPUT.value, i.dtype, i.shape) for i in model.inputs]
        tensors += [
            _plan.PlanTensor(o.name, TensorIOMode.OUTPUT.value, o.dtype, shape)
            for o, shape in zip(model.outputs, output_shapes)
        ]
        plan = _plan.Plan(
            version=VERSION,
            builder_flags=flags,
            flag_names=[name for name, flag in BuilderFlag.__members__.items() if flags >> flag.value & 1],
            memory_pools={
                MemoryPoolType._of(pool).name: size for pool, size in sorted(self.config._pool_limits.items())
            },
            profiles=profiles,
            tensors=tensors,
            # The engine computes as the GPU would in the precision it was built for.
            model=_tf32.tf32_model(model.bytes) if flags >> BuilderFlag.TF32.value & 1 else model.bytes,
        )
        return _plan.serialize(plan)


def _merged(first: list[tuple], second: list[tuple]) -> list[tuple]:
    """Output shapes with -1 wherever the two runs disagree."""
    return [
        tuple(a if a == b else -1 for a, b in zip(one, other)) if len(one) == len(other) else tuple([-1] * len(one))
        for one, other in zip(first, second)
    ]
