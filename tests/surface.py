"""Expected Python surfaces of the native classes' methods, and the tables of calls they must accept or refuse."""

from __future__ import annotations

import contextlib
import ctypes
import inspect
import pathlib
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from types import ModuleType

import pytest

NO_DEFAULT = inspect.Parameter.empty
# Stands for a fresh, unconstructed instance of the method's class in a table of calls.
SELF = object()

SUBCLASS_NOTE = "subclasses of built-in types are rejected for annotated arguments"


class BodyReached(Exception):
    """Raised by the first thing a method body touches while `bodies_stop_on_entry` is in effect."""


# What a call that got past the binding raises under `bodies_stop_on_entry`.
REACHED_BODY = BodyReached

# The module globals a body may reach for first.
_PLATFORM_GLOBALS = ("os", "cp", "onnxruntime", "px", "trt")


class _StopsTheBody:
    def __getattr__(self, name: str):
        raise BodyReached(name)


def _stop(*args, **kwargs):
    raise BodyReached("base constructor")


@contextlib.contextmanager
def bodies_stop_on_entry(module: ModuleType) -> Iterator[None]:
    """Makes the module's platform globals and base class constructors raise `BodyReached`, so that a call
    shows it got past the argument binding without doing the body's work."""
    with pytest.MonkeyPatch.context() as patch:
        for name in _PLATFORM_GLOBALS:
            if hasattr(module, name):
                patch.setattr(module, name, _StopsTheBody())
        for base in ("BaseDetector", "BaseSwapper"):
            if hasattr(module, base):
                patch.setattr(getattr(module, base), "__init__", _stop)
        yield


class Text(str):
    """A subclass of `str`: the exact-type checks refuse it where they take a `str`."""


class Blob(bytes):
    """A subclass of `bytes`, refused likewise."""


@dataclass(frozen=True)
class Param:
    name: str
    annotation: str | None = None  # None: not annotated, as `self`
    default: object = NO_DEFAULT


@dataclass(frozen=True)
class MethodSurface:
    """A method as a `def` in its class body would declare it."""

    owner: str  # the class name
    name: str
    parameters: tuple[Param, ...]
    returns: str
    doc: str | None = None

    def __str__(self) -> str:
        return self.qualname

    @property
    def qualname(self) -> str:
        return f"{self.owner}.{self.name}"

    @property
    def defaults(self) -> tuple | None:
        values = tuple(parameter.default for parameter in self.parameters if parameter.default is not NO_DEFAULT)
        return values or None

    @property
    def annotations(self) -> list[tuple[str, str]]:
        """The `__annotations__` items in their order: parameters, then "return"."""
        items = [(parameter.name, parameter.annotation) for parameter in self.parameters if parameter.annotation]
        return [*items, ("return", self.returns)]

    def signature(self, *, bound: bool = False) -> inspect.Signature:
        parameters = [
            inspect.Parameter(
                parameter.name,
                inspect.Parameter.POSITIONAL_OR_KEYWORD,
                default=parameter.default,
                annotation=parameter.annotation or inspect.Parameter.empty,
            )
            for parameter in self.parameters[1 if bound else 0 :]
        ]
        return inspect.Signature(parameters, return_annotation=self.returns)

    def owner_in(self, module: ModuleType) -> type:
        return getattr(module, self.owner)

    def function_in(self, module: ModuleType):
        """The method as the class holds it, bypassing any descriptor."""
        return vars(self.owner_in(module))[self.name]


def constructor(owner: str) -> MethodSurface:
    """`__init__` as every model class declares it."""
    return MethodSurface(
        owner,
        "__init__",
        (
            Param("self"),
            Param("model_path", "str | None", None),
            Param("model_bytes", "bytes | None", None),
            Param("device", "str", "cuda"),
        ),
        returns="None",
    )


def initialize(owner: str, *, device_id_default: object = NO_DEFAULT) -> MethodSurface:
    """`initialize` as every model class declares it; only the ONNX Runtime classes default `device_id`."""
    return MethodSurface(
        owner,
        "initialize",
        (
            Param("self"),
            Param("model_bytes", "bytes"),
            Param("device", "str"),
            Param("device_id", "str", device_id_default),
        ),
        returns="None",
    )


@dataclass(frozen=True)
class ClassSurface:
    """A model class's own methods, in the order its class body defines them."""

    init: MethodSurface
    initialize: MethodSurface
    forward: MethodSurface
    batch_get: MethodSurface | None = None  # the swappers' alone

    @property
    def name(self) -> str:
        return self.init.owner

    @property
    def methods(self) -> tuple[MethodSurface, ...]:
        return tuple(
            method for method in (self.init, self.initialize, self.forward, self.batch_get) if method is not None
        )


@dataclass(frozen=True)
class Accepted:
    """A call, on the class with `SELF` among its arguments, that binds and so reaches the body."""

    label: str
    method: MethodSurface
    args: tuple
    kwargs: Mapping = field(default_factory=dict)


@dataclass(frozen=True)
class Refused:
    """A call, on the class with `SELF` among its arguments, that must fail before the body runs."""

    label: str
    method: MethodSurface
    args: tuple
    message: str
    kwargs: Mapping = field(default_factory=dict)  # keys need not be strings
    error: type[BaseException] = TypeError
    subclass_note: bool = False


def case_id(case: Accepted | Refused) -> str:
    return f"{case.method.qualname}-{case.label}"


def case_params(cases: Iterable[Accepted | Refused]) -> list:
    return [pytest.param(case, id=case_id(case)) for case in cases]


def unconstructed(module: ModuleType, method: MethodSurface):
    cls = method.owner_in(module)
    return cls.__new__(cls)


def call_on_class(module: ModuleType, method: MethodSurface, instance, args: tuple, kwargs: Mapping):
    """Calls the method through its class, with `instance` in place of `SELF`."""
    function = getattr(method.owner_in(module), method.name)
    args = tuple(instance if value is SELF else value for value in args)
    kwargs = {key: instance if value is SELF else value for key, value in kwargs.items()}
    if all(isinstance(key, str) for key in kwargs):
        return function(*args, **kwargs)
    return vectorcall(function, args, list(kwargs.items()))


def check_refused(module: ModuleType, case: Refused) -> None:
    """The call raises exactly the case's error and message, and leaves the instance untouched."""
    instance = unconstructed(module, case.method)
    with pytest.raises(case.error) as raised:
        call_on_class(module, case.method, instance, case.args, case.kwargs)
    assert type(raised.value) is case.error
    assert str(raised.value) == case.message
    notes = getattr(raised.value, "__notes__", [])
    if case.subclass_note:
        assert len(notes) == 1 and SUBCLASS_NOTE in notes[0].lower(), notes
    else:
        assert notes == []
    assert vars(instance) == {}


def check_accepted(module: ModuleType, case: Accepted) -> None:
    """The call reaches the body both through the class and through a bound method."""
    instance = unconstructed(module, case.method)
    with bodies_stop_on_entry(module), pytest.raises(REACHED_BODY):
        call_on_class(module, case.method, instance, case.args, case.kwargs)
    bound = getattr(instance, case.method.name)
    with bodies_stop_on_entry(module), pytest.raises(REACHED_BODY):
        bound(*case.args[1:], **{key: value for key, value in case.kwargs.items() if key != "self"})


# A call written in Python, or made with PyObject_Call, has the interpreter refuse keyword names that
# are not strings before the callee sees them; the vectorcall protocol hands them on to the callee.
_PyObject_Vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_PyObject_Vectorcall.restype = ctypes.py_object
_PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]


def vectorcall(function, args: tuple, keywords: Iterable[tuple[object, object]] = ()):
    """Calls `function` through the vectorcall protocol, which hands keyword names on as they are: of any type,
    and repeated if `keywords` repeats them."""
    keywords = list(keywords)
    values = (ctypes.py_object * (len(args) + len(keywords)))(*args, *(value for _, value in keywords))
    return _PyObject_Vectorcall(function, values, len(args), tuple(key for key, _ in keywords))


def constructor_acceptances(init: MethodSurface) -> list[Accepted]:
    """The calls that every model class's `__init__` binds."""
    return [
        Accepted("defaults", init, (SELF,)),
        Accepted("all positional", init, (SELF, "m.onnx", b"m", "cpu")),
        Accepted("keyword device", init, (SELF, None, None), {"device": "cuda:1"}),
        Accepted("self by keyword", init, (), {"self": SELF, "model_path": "m.onnx"}),
        Accepted("keywords", init, (), {"self": SELF, "device": "cuda:1", "model_path": "m.onnx"}),
    ]


def initialize_acceptances(method: MethodSurface) -> list[Accepted]:
    """The calls that every model class's `initialize` binds."""
    return [
        Accepted("positional", method, (SELF, b"m", "cpu", "0")),
        Accepted(
            "keywords in any order",
            method,
            (),
            {"device_id": "1", "device": "cuda:1", "model_bytes": b"m", "self": SELF},
        ),
    ]


def constructor_refusals(init: MethodSurface) -> list[Refused]:
    """The calls that every model class's `__init__` refuses before its body runs."""
    return [
        Refused("no self", init, (), "__init__() takes at least 1 positional argument (0 given)"),
        Refused(
            "five positional",
            init,
            (SELF, "m.onnx", b"", "cpu", "extra"),
            "__init__() takes at most 4 positional arguments (5 given)",
        ),
        Refused(
            "unexpected keyword",
            init,
            (SELF,),
            "__init__() got an unexpected keyword argument 'path'",
            kwargs={"path": "m.onnx"},
        ),
        Refused(
            "model_path twice",
            init,
            (SELF, "m.onnx"),
            "__init__() got multiple values for keyword argument 'model_path'",
            kwargs={"model_path": "m.onnx"},
        ),
        Refused(
            "self twice",
            init,
            (SELF,),
            "__init__() got multiple values for keyword argument 'self'",
            kwargs={"self": SELF},
        ),
        Refused("non-string keyword", init, (SELF,), "__init__() keywords must be strings", kwargs={1: "cpu"}),
        Refused(
            "model_path as path object",
            init,
            (SELF, pathlib.Path("m.onnx")),
            "Argument 'model_path' has incorrect type (expected str, got PosixPath)",
        ),
        Refused(
            "model_path as bytes",
            init,
            (SELF, b"m.onnx"),
            "Argument 'model_path' has incorrect type (expected str, got bytes)",
        ),
        Refused(
            "model_path as str subclass",
            init,
            (SELF, Text("m.onnx")),
            "Argument 'model_path' has incorrect type (expected str, got Text)",
            subclass_note=True,
        ),
        Refused(
            "model_bytes as bytearray",
            init,
            (SELF, None, bytearray(b"m")),
            "Argument 'model_bytes' has incorrect type (expected bytes, got bytearray)",
        ),
        Refused(
            "model_bytes as memoryview",
            init,
            (SELF,),
            "Argument 'model_bytes' has incorrect type (expected bytes, got memoryview)",
            kwargs={"model_bytes": memoryview(b"m")},
        ),
        Refused(
            "model_bytes as bytes subclass",
            init,
            (SELF, None, Blob(b"m")),
            "Argument 'model_bytes' has incorrect type (expected bytes, got Blob)",
            subclass_note=True,
        ),
        Refused(
            "device None",
            init,
            (SELF, None, b"m", None),
            "Argument 'device' has incorrect type (expected str, got NoneType)",
        ),
        Refused(
            "device as str subclass",
            init,
            (SELF,),
            "Argument 'device' has incorrect type (expected str, got Text)",
            kwargs={"device": Text("cpu")},
            subclass_note=True,
        ),
        Refused(
            "first bad argument wins",
            init,
            (SELF, 1, 2, 3),
            "Argument 'model_path' has incorrect type (expected str, got int)",
        ),
    ]


def initialize_refusals(initialize_method: MethodSurface) -> list[Refused]:
    """The calls that every model class's `initialize` refuses before its body runs.

    Whether the class defaults `device_id` decides the bound that the argument-count messages name.
    """
    method = initialize_method
    if method.defaults is None:
        counts = [
            Refused(
                "model_bytes only", method, (SELF, b"m"), "initialize() takes exactly 4 positional arguments (2 given)"
            ),
            Refused(
                "device_id missing",
                method,
                (SELF, b"m", "cpu"),
                "initialize() takes exactly 4 positional arguments (3 given)",
            ),
            Refused(
                "model_bytes missing before keywords",
                method,
                (SELF,),
                "initialize() takes exactly 4 positional arguments (1 given)",
                kwargs={"device": "cpu", "device_id": "0"},
            ),
            Refused(
                "five positional",
                method,
                (SELF, b"m", "cpu", "0", "extra"),
                "initialize() takes exactly 4 positional arguments (5 given)",
            ),
        ]
    else:
        counts = [
            Refused(
                "model_bytes only", method, (SELF, b"m"), "initialize() takes at least 3 positional arguments (2 given)"
            ),
            Refused(
                "model_bytes missing before keywords",
                method,
                (SELF,),
                "initialize() takes at least 3 positional arguments (1 given)",
                kwargs={"device": "cpu", "device_id": "0"},
            ),
            Refused(
                "five positional",
                method,
                (SELF, b"m", "cpu", "0", "extra"),
                "initialize() takes at most 4 positional arguments (5 given)",
            ),
        ]
    return [
        *counts,
        Refused(
            "unexpected keyword",
            method,
            (SELF, b"m", "cpu", "0"),
            "initialize() got an unexpected keyword argument 'device_index'",
            kwargs={"device_index": "0"},
        ),
        Refused(
            "device twice",
            method,
            (SELF, b"m", "cpu", "0"),
            "initialize() got multiple values for keyword argument 'device'",
            kwargs={"device": "cpu"},
        ),
        Refused(
            "non-string keyword",
            method,
            (SELF, b"m", "cpu", "0"),
            "initialize() keywords must be strings",
            kwargs={b"device_id": "0"},
        ),
        Refused(
            "model_bytes None",
            method,
            (SELF, None, "cpu", "0"),
            "Argument 'model_bytes' has incorrect type (expected bytes, got NoneType)",
        ),
        Refused(
            "model_bytes as bytearray",
            method,
            (SELF, bytearray(b"m"), "cpu", "0"),
            "Argument 'model_bytes' has incorrect type (expected bytes, got bytearray)",
        ),
        Refused(
            "model_bytes as bytes subclass",
            method,
            (SELF, Blob(b"m"), "cpu", "0"),
            "Argument 'model_bytes' has incorrect type (expected bytes, got Blob)",
            subclass_note=True,
        ),
        Refused(
            "device as bytes",
            method,
            (SELF, b"m", b"cpu", "0"),
            "Argument 'device' has incorrect type (expected str, got bytes)",
        ),
        Refused(
            "device_id as int",
            method,
            (SELF, b"m", "cpu", 0),
            "Argument 'device_id' has incorrect type (expected str, got int)",
        ),
        Refused(
            "device_id None by keyword",
            method,
            (SELF, b"m"),
            "Argument 'device_id' has incorrect type (expected str, got NoneType)",
            kwargs={"device": "cpu", "device_id": None},
        ),
    ]


_FUNCTION_ATTRIBUTES = ("__name__", "__qualname__", "__module__", "__doc__", "__defaults__", "__kwdefaults__")


@contextlib.contextmanager
def attributes_restored(function) -> Iterator[None]:
    """Puts a method's function attributes back as they were, so a test may change them freely."""
    saved = {name: getattr(function, name) for name in _FUNCTION_ATTRIBUTES}
    annotations = function.__annotations__
    saved_annotations = dict(annotations)
    saved_dict = dict(function.__dict__)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(function, name, value)
        annotations.clear()
        annotations.update(saved_annotations)
        function.__annotations__ = annotations
        function.__dict__.clear()
        function.__dict__.update(saved_dict)


# tessaro.detection


def detector(owner: str, *, device_id_default: object = NO_DEFAULT, forward_doc: str | None = None) -> ClassSurface:
    forward = MethodSurface(
        owner,
        "forward",
        (
            Param("self"),
            Param("image", "cp.ndarray"),
            Param("threshold", "float"),
        ),
        returns="tuple[list[cp.ndarray], list[cp.ndarray], list[cp.ndarray]]",
        doc=forward_doc,
    )
    return ClassSurface(constructor(owner), initialize(owner, device_id_default=device_id_default), forward)


ONNX_DETECTOR = detector("OnnxDetector", device_id_default="0")
TRT_DETECTOR = detector("TrtDetector", forward_doc="Forward pass using TensorRT")


# tessaro.swap


def swapper(
    owner: str, *, device_id_default: object = NO_DEFAULT, forward_doc: str, batch_get_doc: str
) -> ClassSurface:
    forward = MethodSurface(
        owner,
        "forward",
        (
            Param("self"),
            Param("batch", "cp.ndarray"),
            Param("latent", "cp.ndarray"),
        ),
        returns="cp.ndarray",
        doc=forward_doc,
    )
    batch_get = MethodSurface(
        owner,
        "batch_get",
        (
            Param("self"),
            Param("target_images", "list[cp.ndarray]"),
            Param("latent", "cp.ndarray | list[cp.ndarray]"),
            Param("max_batch", "int", 16),
        ),
        returns="list[cp.ndarray]",
        doc=batch_get_doc,
    )
    return ClassSurface(constructor(owner), initialize(owner, device_id_default=device_id_default), forward, batch_get)


# The batch_get docstrings keep the line breaks and indentation they were written with.
ONNX_SWAPPER = swapper(
    "OnnxSwapper",
    device_id_default="0",
    forward_doc="Forward pass using ONNX",
    batch_get_doc="\n        Face swap inference method using the new TrtSwap-compatible interface.\n        ",
)
TRT_SWAPPER = swapper(
    "TrtSwapper",
    forward_doc="Forward pass using TensorRT",
    batch_get_doc="\n        Inference with TensorRT face swap model.\n        ",
)
