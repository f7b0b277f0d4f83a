"""What tessaro.detection shows to Python: its globals, its classes, and how their methods bind arguments."""

from __future__ import annotations

import importlib
import inspect
import os
import pydoc
import types

import cupy as cp
import numpy as np
import pytest

import tessaro.detection as detection
from models import detector_model
from surface import (
    SELF,
    MethodSurface,
    Param,
    Refused,
    attributes_restored,
    call_on_class,
    check_refused,
    constructor,
    constructor_refusals,
    initialize,
    initialize_refusals,
    method_params,
    refused_params,
    unconstructed,
)
from tessaro.base import BaseDetector

FORWARD_RETURNS = "tuple[list[cp.ndarray], list[cp.ndarray], list[cp.ndarray]]"


def forward(owner: str, doc: str | None = None) -> MethodSurface:
    return MethodSurface(owner, "forward", (Param("self"), Param("image", "cp.ndarray"), Param("threshold", "float")),
                         returns=FORWARD_RETURNS, doc=doc)


ONNX_INIT, ONNX_INITIALIZE, ONNX_FORWARD = (
    constructor("OnnxDetector"), initialize("OnnxDetector", device_id_default="0"), forward("OnnxDetector"))
TRT_INIT, TRT_INITIALIZE, TRT_FORWARD = (
    constructor("TrtDetector"), initialize("TrtDetector"), forward("TrtDetector", doc="Forward pass using TensorRT"))
METHODS = [ONNX_INIT, ONNX_INITIALIZE, ONNX_FORWARD, TRT_INIT, TRT_INITIALIZE, TRT_FORWARD]

# TrtDetector's bodies arrive with the TensorRT work; until then reaching one raises this.
REACHED_BODY = NotImplementedError


# Module


def test_globals_are_bound_in_import_order_after_the_standard_attributes():
    names = list(vars(detection))
    assert names[-9:] == ["os", "cp", "onnxruntime", "px", "trt", "BaseDetector", "OnnxDetector", "TrtDetector",
                          "__test__"]
    assert set(names[:-9]) == {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


@pytest.mark.parametrize("name, module_name", [
    ("os", "os"), ("cp", "cupy"), ("onnxruntime", "onnxruntime"), ("px", "lumigrid"), ("trt", "tensorrt"),
], ids=["os", "cp", "onnxruntime", "px", "trt"])
def test_platform_globals_are_the_imported_modules(name, module_name):
    assert vars(detection)[name] is importlib.import_module(module_name)


def test_base_class_global_is_the_packages_base_detector():
    assert detection.BaseDetector is BaseDetector


def test_standard_attributes_come_from_the_module_spec():
    spec = detection.__spec__
    assert (detection.__name__, detection.__package__, detection.__doc__) == ("tessaro.detection", "tessaro", None)
    assert spec.name == "tessaro.detection"
    assert detection.__loader__ is spec.loader
    assert detection.__file__ == spec.origin
    assert os.path.isfile(detection.__file__)


def test_module_is_no_package():
    assert not hasattr(detection, "__path__")
    assert detection.__spec__.submodule_search_locations is None


def test_test_global_is_an_empty_dict():
    assert type(detection.__test__) is dict
    assert detection.__test__ == {}


# Classes


@pytest.mark.parametrize("name", ["OnnxDetector", "TrtDetector"])
def test_class_names_base_and_docstring(name):
    cls = getattr(detection, name)
    assert cls.__bases__ == (BaseDetector,)
    assert type(cls) is type
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "tessaro.detection")
    assert cls.__doc__ is None


@pytest.mark.parametrize("cls", [detection.OnnxDetector, detection.TrtDetector], ids=lambda cls: cls.__name__)
def test_class_defines_exactly_its_three_methods_in_order(cls):
    class Statement(BaseDetector):
        pass

    # What a class statement adds by itself (such as __module__ and __doc__) is no attribute of the class's own.
    own = [name for name in vars(cls) if name not in vars(Statement)]
    assert own == ["__init__", "initialize", "forward"]
    assert {type(vars(cls)[name]) for name in own} == {type(vars(detection.OnnxDetector)["forward"])}


# Methods


@pytest.mark.parametrize("method", method_params(METHODS))
def test_method_names(method):
    function = method.function_in(detection)
    assert (function.__name__, function.__qualname__, function.__module__) == (
        method.name, method.qualname, "tessaro.detection")


@pytest.mark.parametrize("method", method_params(METHODS))
def test_method_docstring(method):
    assert method.function_in(detection).__doc__ == method.doc


@pytest.mark.parametrize("method", method_params(METHODS))
def test_method_defaults(method):
    function = method.function_in(detection)
    assert function.__defaults__ == method.defaults
    assert [type(value) for value in function.__defaults__ or ()] == [type(value) for value in method.defaults or ()]
    assert function.__kwdefaults__ is None


@pytest.mark.parametrize("method", method_params(METHODS))
def test_method_annotations_are_the_declared_strings_in_order(method):
    annotations = method.function_in(detection).__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == method.annotations


@pytest.mark.parametrize("method", method_params(METHODS))
def test_signature_of_the_method_and_of_the_bound_method(method):
    instance = unconstructed(detection, method)
    assert inspect.signature(method.function_in(detection)) == method.signature()
    assert inspect.signature(getattr(instance, method.name)) == method.signature(bound=True)


@pytest.mark.parametrize("method", method_params([ONNX_INIT, TRT_INIT]))
def test_signature_of_the_class_is_its_constructors(method):
    assert inspect.signature(method.owner_in(detection)) == method.signature(bound=True)


@pytest.mark.parametrize("method", method_params(METHODS))
def test_help_shows_the_parameters(method):
    text = pydoc.plain(pydoc.render_doc(method.owner_in(detection)))
    assert f" |  {method.name}{method.signature()}\n" in text
    alone = pydoc.plain(pydoc.render_doc(method.function_in(detection))).splitlines()
    assert alone[2:] == [f"{method.name}{method.signature()}", *([f"    {method.doc}"] if method.doc else [])]


def test_signature_text_of_forward():
    assert str(inspect.signature(detection.TrtDetector.forward)) == (
        "(self, image: 'cp.ndarray', threshold: 'float') -> "
        "'tuple[list[cp.ndarray], list[cp.ndarray], list[cp.ndarray]]'")


# Function attributes, with the rules of Python's own functions

DELETE = object()


@pytest.mark.parametrize("attribute, value, expected", [
    ("__defaults__", ("1",), ("1",)),
    ("__defaults__", None, None),
    ("__defaults__", DELETE, None),
    ("__kwdefaults__", {"device_id": "1"}, {"device_id": "1"}),
    ("__kwdefaults__", None, None),
    ("__annotations__", {"device": "int"}, {"device": "int"}),
    ("__annotations__", None, {}),
    ("__annotations__", DELETE, {}),
    ("__name__", "renamed", "renamed"),
    ("__qualname__", "Elsewhere.renamed", "Elsewhere.renamed"),
    ("__doc__", "Documented later.", "Documented later."),
    ("__doc__", DELETE, None),
    ("__module__", "elsewhere", "elsewhere"),
    ("__module__", None, None),
    ("custom", 42, 42),
], ids=["__defaults__ tuple", "__defaults__ None", "__defaults__ deleted", "__kwdefaults__ dict", "__kwdefaults__ None",
        "__annotations__ dict", "__annotations__ None", "__annotations__ deleted", "__name__", "__qualname__",
        "__doc__ str", "__doc__ deleted", "__module__ str", "__module__ None", "other attribute"])
def test_function_attribute_can_be_set(attribute, value, expected):
    function = ONNX_INITIALIZE.function_in(detection)
    with attributes_restored(function):
        if value is DELETE:
            delattr(function, attribute)
        else:
            setattr(function, attribute, value)
        assert getattr(function, attribute) == expected


@pytest.mark.parametrize("attribute, value, message", [
    ("__defaults__", ["0"], "__defaults__ must be set to a tuple object"),
    ("__kwdefaults__", [("device_id", "0")], "__kwdefaults__ must be set to a dict object"),
    ("__annotations__", [("device", "str")], "__annotations__ must be set to a dict object"),
    ("__name__", 1, "__name__ must be set to a string object"),
    ("__name__", DELETE, "__name__ must be set to a string object"),
    ("__qualname__", None, "__qualname__ must be set to a string object"),
    ("__qualname__", DELETE, "__qualname__ must be set to a string object"),
], ids=["__defaults__ list", "__kwdefaults__ list", "__annotations__ list", "__name__ int", "__name__ deleted",
        "__qualname__ None", "__qualname__ deleted"])
def test_function_attribute_refuses_a_wrong_type(attribute, value, message):
    function = ONNX_INITIALIZE.function_in(detection)
    with attributes_restored(function):
        before = getattr(function, attribute)
        with pytest.raises(TypeError) as raised:
            if value is DELETE:
                delattr(function, attribute)
            else:
                setattr(function, attribute, value)
        assert str(raised.value) == message
        assert getattr(function, attribute) == before


def test_annotations_are_one_dict_that_keeps_changes():
    function = TRT_FORWARD.function_in(detection)
    with attributes_restored(function):
        function.__annotations__["threshold"] = "int"
        assert function.__annotations__ is function.__annotations__
        assert function.__annotations__["threshold"] == "int"
        assert inspect.signature(function).parameters["threshold"].annotation == "int"


@pytest.mark.parametrize("method, defaults, args, outcome", [
    (ONNX_INITIALIZE, None, (SELF, b"m", "cpu"), "initialize() takes exactly 4 positional arguments (3 given)"),
    (TRT_INIT, ("cuda",), (SELF,), "__init__() takes at least 3 positional arguments (1 given)"),
    (TRT_INITIALIZE, (0,), (SELF, b"m", "cpu"), "Argument 'device_id' has incorrect type (expected str, got int)"),
    (TRT_INITIALIZE, ("0",), (SELF, b"m", "cpu"), REACHED_BODY),
    (TRT_FORWARD, (0.5,), (SELF, None), REACHED_BODY),
], ids=["OnnxDetector.initialize without defaults", "TrtDetector.__init__ with one default",
        "TrtDetector.initialize with a default of the wrong type", "TrtDetector.initialize with a device_id default",
        "TrtDetector.forward with a threshold default"])
def test_changed_defaults_change_binding_and_signature(method, defaults, args, outcome):
    function = method.function_in(detection)
    with attributes_restored(function):
        function.__defaults__ = defaults
        instance = unconstructed(detection, method)
        if outcome is REACHED_BODY:
            with pytest.raises(REACHED_BODY):
                call_on_class(detection, method, instance, args, {})
        else:
            with pytest.raises(TypeError) as raised:
                call_on_class(detection, method, instance, args, {})
            assert str(raised.value) == outcome
        parameters = list(inspect.signature(function).parameters.values())
        with_default = [parameter.default for parameter in parameters if parameter.default is not parameter.empty]
        assert tuple(with_default) == (defaults or ())


# Binding


@pytest.mark.parametrize("method", method_params(METHODS))
def test_method_on_an_instance_is_a_bound_method(method):
    instance = unconstructed(detection, method)
    function = method.function_in(detection)
    bound = getattr(instance, method.name)
    assert type(bound) is types.MethodType
    assert (bound.__func__, bound.__self__) == (function, instance)
    assert getattr(method.owner_in(detection), method.name) is function


ANY_IMAGE = object()


class FloatLike:
    """Converts to a float, and is nothing a device array can be compared with."""

    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        return self.value


class IndexLike:
    """Converts only through `__index__`, as integer types of other libraries do."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class IntFromFloat:
    """A broken float conversion: its `__float__` returns an int."""

    def __float__(self):
        return 1



@pytest.mark.parametrize("method, args, kwargs", [
    (TRT_INIT, (SELF,), {}),
    (TRT_INIT, (SELF, "m.onnx", b"m", "cpu"), {}),
    (TRT_INIT, (SELF, None, None), {"device": "cuda:1"}),
    (TRT_INIT, (), {"self": SELF, "model_path": "m.onnx"}),
    (TRT_INITIALIZE, (SELF, b"m", "cpu", "0"), {}),
    (TRT_INITIALIZE, (), {"device_id": "1", "device": "cuda:1", "model_bytes": b"m", "self": SELF}),
    (TRT_FORWARD, (SELF, ANY_IMAGE, 0.5), {}),
    (TRT_FORWARD, (SELF,), {"threshold": 0.5, "image": None}),
], ids=["__init__ defaults", "__init__ all positional", "__init__ keyword device", "__init__ self by keyword",
        "initialize positional", "initialize keywords in any order", "forward positional", "forward keywords"])
def test_accepted_calls_reach_the_body(method, args, kwargs):
    instance = unconstructed(detection, method)
    with pytest.raises(REACHED_BODY):
        call_on_class(detection, method, instance, args, kwargs)
    with pytest.raises(REACHED_BODY):
        getattr(instance, method.name)(*args[1:], **{key: value for key, value in kwargs.items() if key != "self"})


def forward_refusals(method: MethodSurface) -> list[Refused]:
    return [
        Refused("no arguments", method, (), "forward() takes exactly 3 positional arguments (0 given)"),
        Refused("image only", method, (SELF, ANY_IMAGE), "forward() takes exactly 3 positional arguments (2 given)"),
        Refused("four positional", method, (SELF, ANY_IMAGE, 0.5, 0.5),
                "forward() takes exactly 3 positional arguments (4 given)"),
        Refused("missing threshold before an unexpected keyword", method, (SELF, ANY_IMAGE),
                "forward() takes exactly 3 positional arguments (2 given)", kwargs={"score": 0.5}),
        Refused("unexpected keyword", method, (SELF, ANY_IMAGE, 0.5),
                "forward() got an unexpected keyword argument 'score'", kwargs={"score": 0.5}),
        Refused("image twice", method, (SELF, ANY_IMAGE, 0.5),
                "forward() got multiple values for keyword argument 'image'", kwargs={"image": ANY_IMAGE}),
        Refused("non-string keyword", method, (SELF, ANY_IMAGE, 0.5), "forward() keywords must be strings",
                kwargs={0: 0.5}),
        Refused("repeated keyword named first", method, (SELF, ANY_IMAGE, 0.5),
                "forward() got multiple values for keyword argument 'image'",
                kwargs={"image": ANY_IMAGE, "score": 0.5}),
        Refused("unexpected keyword named first", method, (SELF, ANY_IMAGE, 0.5),
                "forward() got an unexpected keyword argument 'score'",
                kwargs={"score": 0.5, "image": ANY_IMAGE}),
        Refused("threshold None", method, (SELF, ANY_IMAGE, None), "must be real number, not NoneType"),
        Refused("threshold as text", method, (SELF, ANY_IMAGE), "must be real number, not str",
                kwargs={"threshold": "0.5"}),
        Refused("threshold whose __float__ returns an int", method, (SELF, ANY_IMAGE, IntFromFloat()),
                "IntFromFloat.__float__ returned non-float (type int)"),
        Refused("threshold too large for a float", method, (SELF, ANY_IMAGE, 10 ** 400),
                "int too large to convert to float", error=OverflowError),
    ]


REFUSED = [
    *constructor_refusals(ONNX_INIT),
    *constructor_refusals(TRT_INIT),
    *initialize_refusals(ONNX_INITIALIZE),
    *initialize_refusals(TRT_INITIALIZE),
    *forward_refusals(TRT_FORWARD),
    *forward_refusals(ONNX_FORWARD),
]


@pytest.mark.parametrize("case", refused_params(REFUSED))
def test_refused_call(case):
    check_refused(detection, case)


def test_exception_from_a_float_conversion_propagates_unchanged():
    failure = ArithmeticError("no float for this threshold")

    class Unconvertible:
        def __float__(self):
            raise failure

    with pytest.raises(ArithmeticError) as raised:
        detection.TrtDetector.forward(unconstructed(detection, TRT_FORWARD), ANY_IMAGE, Unconvertible())
    assert raised.value is failure


@pytest.fixture(scope="module")
def detector():
    return detection.OnnxDetector(model_bytes=detector_model(9, height=64, width=64), device="cpu")


@pytest.mark.parametrize("threshold, as_float", [
    (1, 1.0), (0, 0.0), (True, 1.0), (FloatLike(0.5), 0.5), (IndexLike(1), 1.0),
], ids=["int 1", "int 0", "bool", "__float__", "__index__"])
def test_forward_body_receives_the_threshold_as_a_float(detector, threshold, as_float):
    image = np.zeros((64, 64, 3), np.uint8)
    image[:, :32] = 255
    image = cp.asarray(image)

    converted = detector.forward(image, threshold)
    plain = detector.forward(image, as_float)
    for got, expected in zip(converted, plain, strict=True):
        assert [cp.asnumpy(part).tolist() for part in got] == [cp.asnumpy(part).tolist() for part in expected]
    assert sum(len(part) for part in plain[0]) > 0
