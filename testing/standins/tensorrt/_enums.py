"""TensorRT's enumerations as pybind11 binds them: named constants that are not ints."""

from . import _binding


class _EnumType(type):
    @property
    def __members__(cls) -> dict:
        return dict(cls._members)


class Enum(metaclass=_EnumType):
    """A pybind11 enumeration member.

    Equal only to members of the same enumeration with the same value (never to an int), hashed
    by value, convertible with ``int()``. Values the library hands out are new objects each time,
    as pybind11 casts them, so they must be compared with ``==``, not ``is``.
    """

    __slots__ = ("_value",)
    _members: dict
    # Arithmetic enumerations also order their members.
    _arithmetic = False

    def __init_subclass__(cls, values: dict[str, int] = None, qualname: str = None, **kwargs) -> None:
        super().__init_subclass__(**kwargs)
        cls.__module__ = _binding.MODULE
        if qualname is not None:
            cls.__qualname__ = qualname
        cls._members = {}
        for name, value in (values or {}).items():
            member = object.__new__(cls)
            member._value = value
            cls._members[name] = member
            setattr(cls, name, member)

    def __init__(self, value) -> None:
        number = _binding.integer(value, bits=32)
        if number is None:
            raise TypeError(
                "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
                f"    1. {_binding.MODULE}.{type(self).__qualname__}(value: typing.SupportsInt)\n\n"
                f"Invoked with: {value!r}"
            )
        self._value = number

    @classmethod
    def _of(cls, value: int):
        """A new member object for ``value``, as a value returned from C++ is."""
        member = object.__new__(cls)
        member._value = value
        return member

    @property
    def name(self) -> str:
        for name, member in self._members.items():
            if member._value == self._value:
                return name
        return "???"

    @property
    def value(self) -> int:
        return self._value

    def __int__(self) -> int:
        return self._value

    def __index__(self) -> int:
        return self._value

    def __hash__(self) -> int:
        return self._value

    def __eq__(self, other) -> bool:
        return type(other) is type(self) and other._value == self._value

    def __ne__(self, other) -> bool:
        return not self == other

    def __lt__(self, other):
        return self._compare(other, int.__lt__)

    def __le__(self, other):
        return self._compare(other, int.__le__)

    def __gt__(self, other):
        return self._compare(other, int.__gt__)

    def __ge__(self, other):
        return self._compare(other, int.__ge__)

    def _compare(self, other, order):
        # Only arithmetic enumerations are ordered, and only against their own members.
        if not self._arithmetic:
            return NotImplemented
        if type(other) is not type(self):
            raise TypeError("Expected an enumeration of matching type!")
        return order(self._value, other._value)

    def __repr__(self) -> str:
        return f"<{type(self).__name__}.{self.name}: {self._value}>"

    def __str__(self) -> str:
        return f"{type(self).__name__}.{self.name}"

    def __getstate__(self) -> int:
        return self._value

    def __setstate__(self, state: int) -> None:
        self._value = state

    def __reduce__(self):
        return type(self)._of, (self._value,)


class DataType(
    Enum,
    values=dict(FLOAT=0, HALF=1, BF16=7, INT8=2, INT32=3, INT64=8, BOOL=4, UINT8=5, FP8=6, INT4=9, FP4=10, E8M0=11),
):
    """Represents data types."""

    @property
    def itemsize(self):
        """The size in bytes of this data type; a fraction of a byte for 4-bit types, None if unknown."""
        return _ITEMSIZES.get(self._value)


_ITEMSIZES = {0: 4, 1: 2, 7: 2, 2: 1, 3: 4, 8: 8, 4: 1, 5: 1, 6: 1, 9: 0.5, 10: 0.5}


class TensorIOMode(Enum, values=dict(NONE=0, INPUT=1, OUTPUT=2)):
    """IO tensor modes for TensorRT."""


class BuilderFlag(
    Enum,
    values=dict(
        DEBUG=2,
        GPU_FALLBACK=3,
        REFIT=4,
        DISABLE_TIMING_CACHE=5,
        EDITABLE_TIMING_CACHE=26,
        TF32=6,
        SPARSE_WEIGHTS=7,
        SAFETY_SCOPE=8,
        DIRECT_IO=11,
        VERSION_COMPATIBLE=12,
        EXCLUDE_LEAN_RUNTIME=13,
        ERROR_ON_TIMING_CACHE_MISS=15,
        DISABLE_COMPILATION_CACHE=17,
        STRIP_PLAN=18,
        REFIT_IDENTICAL=19,
        WEIGHT_STREAMING=20,
        REFIT_INDIVIDUAL=22,
        STRICT_NANS=23,
        MONITOR_MEMORY=24,
        DISTRIBUTIVE_INDEPENDENCE=27,
    ),
):
    """Valid modes that the builder can enable when creating an engine from a network definition."""

    _arithmetic = True


class MemoryPoolType(
    Enum,
    values=dict(
        WORKSPACE=0, DLA_MANAGED_SRAM=1, DLA_LOCAL_DRAM=2, DLA_GLOBAL_DRAM=3, TACTIC_DRAM=4, TACTIC_SHARED_MEMORY=5
    ),
):
    """The type for memory pools used by TensorRT."""


class NetworkDefinitionCreationFlag(
    Enum, values=dict(STRONGLY_TYPED=0, PREFER_AOT_PYTHON_PLUGINS=2, PREFER_JIT_PYTHON_PLUGINS=1)
):
    """List of immutable network properties expressed at network creation time."""

    _arithmetic = True


class ExecutionContextAllocationStrategy(Enum, values=dict(STATIC=0, ON_PROFILE_CHANGE=1, USER_MANAGED=2)):
    """Different memory allocation behaviors for IExecutionContext."""

    _arithmetic = True


class OnnxParserFlag(
    Enum,
    values=dict(
        NATIVE_INSTANCENORM=0,
        ENABLE_UINT8_AND_ASYMMETRIC_QUANTIZATION_DLA=1,
        REPORT_CAPABILITY_DLA=2,
        ENABLE_PLUGIN_OVERRIDE=3,
        ADJUST_FOR_DLA=4,
    ),
):
    """Flags that control how an ONNX model gets parsed."""


class ErrorCode(
    Enum,
    values=dict(
        SUCCESS=0,
        INTERNAL_ERROR=1,
        MEM_ALLOC_FAILED=2,
        MODEL_DESERIALIZE_FAILED=3,
        INVALID_VALUE=4,
        INVALID_GRAPH=5,
        INVALID_NODE=6,
        UNSUPPORTED_GRAPH=7,
        UNSUPPORTED_NODE=8,
        UNSUPPORTED_NODE_ATTR=9,
        UNSUPPORTED_NODE_INPUT=10,
        UNSUPPORTED_NODE_DATATYPE=11,
        UNSUPPORTED_NODE_DYNAMIC=12,
        UNSUPPORTED_NODE_SHAPE=13,
        REFIT_FAILED=14,
    ),
):
    """The type of parser error."""

    # The ONNX parser's own names for its codes, in both str and repr.
    def __repr__(self) -> str:
        return self.name if self.name != "???" else "UNKNOWN"

    __str__ = __repr__
