"""How the methods of every model class, in both native modules, show to Python and bind their arguments."""

from __future__ import annotations

import inspect
import pydoc
import types
from collections.abc import Callable, Iterable
from operator import attrgetter

import pytest

import tessaro.detection as detection
import tessaro.swap as swap
from surface import (
    ONNX_DETECTOR,
    ONNX_SWAPPER,
    REACHED_BODY,
    SELF,
    TRT_DETECTOR,
    TRT_SWAPPER,
    ClassSurface,
    attributes_restored,
    bodies_stop_on_entry,
    call_on_class,
    case_id,
    check_accepted,
    check_refused,
    constructor_acceptances,
    constructor_refusals,
    initialize_acceptances,
    initialize_refusals,
    unconstructed,
)

CLASSES = {detection: (ONNX_DETECTOR, TRT_DETECTOR), swap: (ONNX_SWAPPER, TRT_SWAPPER)}
ONNX_CLASSES = {detection: (ONNX_DETECTOR,), swap: (ONNX_SWAPPER,)}
# Only these classes' bodies raise as soon as a call reaches them.
TRT_CLASSES = {detection: (TRT_DETECTOR,), swap: (TRT_SWAPPER,)}


def cases(items_of: Callable[[ClassSurface], Iterable], name_of: Callable, classes=CLASSES) -> list:
    """One `(module, item)` case for each item that `items_of` takes from each class."""
    return [
        pytest.param(module, item, id=name_of(item))
        for module, surfaces in classes.items()
        for cls in surfaces
        for item in items_of(cls)
    ]


qualname = attrgetter("qualname")
METHODS = cases(lambda cls: cls.methods, qualname)


# Classes


@pytest.mark.parametrize("module, cls", cases(lambda cls: [cls], attrgetter("name")))
def test_class_defines_exactly_its_methods_in_order(module, cls):
    native = getattr(module, cls.name)

    class Statement(*native.__bases__):
        pass

    # What a class statement adds by itself (such as __module__ and __doc__) is no attribute of the class's own.
    own = [name for name in vars(native) if name not in vars(Statement)]
    assert own == [method.name for method in cls.methods]
    method_type = type(CLASSES[module][0].forward.function_in(module))
    assert {type(vars(native)[name]) for name in own} == {method_type}


# Methods


@pytest.mark.parametrize("module, method", METHODS)
def test_method_names(module, method):
    function = method.function_in(module)
    assert (function.__name__, function.__qualname__, function.__module__) == (
        method.name,
        method.qualname,
        module.__name__,
    )


@pytest.mark.parametrize("module, method", METHODS)
def test_method_docstring_is_kept_as_written(module, method):
    assert method.function_in(module).__doc__ == method.doc


@pytest.mark.parametrize("module, method", METHODS)
def test_method_defaults(module, method):
    function = method.function_in(module)
    assert function.__defaults__ == method.defaults
    assert [type(value) for value in function.__defaults__ or ()] == [type(value) for value in method.defaults or ()]
    assert function.__kwdefaults__ is None


@pytest.mark.parametrize("module, method", METHODS)
def test_method_annotations_are_the_declared_strings_in_order(module, method):
    annotations = method.function_in(module).__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == method.annotations


@pytest.mark.parametrize("module, method", METHODS)
def test_signature_of_the_method_and_of_the_bound_method(module, method):
    instance = unconstructed(module, method)
    assert inspect.signature(method.function_in(module)) == method.signature()
    assert inspect.signature(getattr(instance, method.name)) == method.signature(bound=True)


@pytest.mark.parametrize("module, method", cases(lambda cls: [cls.init], qualname))
def test_signature_of_the_class_is_its_constructors(module, method):
    assert inspect.signature(method.owner_in(module)) == method.signature(bound=True)


@pytest.mark.parametrize("module, method", METHODS)
def test_help_shows_the_method_as_it_shows_the_same_python_def(module, method):
    twin = python_twin(method)
    # Past the first line, which names the module; pydoc's own layout (such as 3.13's wrapping of long
    # signatures) applies to both alike.
    expected = pydoc.plain(pydoc.render_doc(twin)).splitlines()[1:]
    assert pydoc.plain(pydoc.render_doc(method.function_in(module))).splitlines()[1:] == expected
    in_class = "\n".join(f" |  {line}" if line else " |" for line in expected[1:])
    assert in_class in pydoc.plain(pydoc.render_doc(method.owner_in(module)))
    assert expected[1].startswith(method.name)


def python_twin(method):
    """The method written as a Python `def` with the same signature and docstring."""
    namespace = {}
    # Not inheriting this file's `from __future__ import annotations`, which would quote the strings again.
    source = compile(f"def {method.name}{method.signature()}:\n    pass", "<twin>", "exec", dont_inherit=True)
    exec(source, namespace)
    twin = namespace[method.name]
    twin.__doc__ = method.doc
    return twin


# Function attributes, with the rules of Python's own functions; each module has its own method type.

DELETE = object()
INITIALIZE_OF_EACH_MODULE = cases(lambda cls: [cls.initialize], qualname, ONNX_CLASSES)


@pytest.mark.parametrize(
    "attribute, value, expected",
    [
        pytest.param("__defaults__", ("1",), ("1",), id="__defaults__ tuple"),
        pytest.param("__defaults__", None, None, id="__defaults__ None"),
        pytest.param("__defaults__", DELETE, None, id="__defaults__ deleted"),
        pytest.param("__kwdefaults__", {"device_id": "1"}, {"device_id": "1"}, id="__kwdefaults__ dict"),
        pytest.param("__kwdefaults__", None, None, id="__kwdefaults__ None"),
        pytest.param("__annotations__", {"device": "int"}, {"device": "int"}, id="__annotations__ dict"),
        pytest.param("__annotations__", None, {}, id="__annotations__ None"),
        pytest.param("__annotations__", DELETE, {}, id="__annotations__ deleted"),
        pytest.param("__name__", "renamed", "renamed", id="__name__"),
        pytest.param("__qualname__", "Elsewhere.renamed", "Elsewhere.renamed", id="__qualname__"),
        pytest.param("__doc__", "Documented later.", "Documented later.", id="__doc__ str"),
        pytest.param("__doc__", DELETE, None, id="__doc__ deleted"),
        pytest.param("__module__", "elsewhere", "elsewhere", id="__module__ str"),
        pytest.param("__module__", None, None, id="__module__ None"),
        pytest.param("custom", 42, 42, id="other attribute"),
    ],
)
@pytest.mark.parametrize("module, method", INITIALIZE_OF_EACH_MODULE)
def test_function_attribute_can_be_set(module, method, attribute, value, expected):
    function = method.function_in(module)
    with attributes_restored(function):
        if value is DELETE:
            delattr(function, attribute)
        else:
            setattr(function, attribute, value)
        assert getattr(function, attribute) == expected


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        pytest.param("__defaults__", ["0"], "__defaults__ must be set to a tuple object", id="__defaults__ list"),
        pytest.param(
            "__kwdefaults__",
            [("device_id", "0")],
            "__kwdefaults__ must be set to a dict object",
            id="__kwdefaults__ list",
        ),
        pytest.param(
            "__annotations__",
            [("device", "str")],
            "__annotations__ must be set to a dict object",
            id="__annotations__ list",
        ),
        pytest.param("__name__", 1, "__name__ must be set to a string object", id="__name__ int"),
        pytest.param("__name__", DELETE, "__name__ must be set to a string object", id="__name__ deleted"),
        pytest.param("__qualname__", None, "__qualname__ must be set to a string object", id="__qualname__ None"),
        pytest.param("__qualname__", DELETE, "__qualname__ must be set to a string object", id="__qualname__ deleted"),
    ],
)
@pytest.mark.parametrize("module, method", INITIALIZE_OF_EACH_MODULE)
def test_function_attribute_refuses_a_wrong_type(module, method, attribute, value, message):
    function = method.function_in(module)
    with attributes_restored(function):
        before = getattr(function, attribute)
        with pytest.raises(TypeError) as raised:
            if value is DELETE:
                delattr(function, attribute)
            else:
                setattr(function, attribute, value)
        assert str(raised.value) == message
        assert getattr(function, attribute) == before


@pytest.mark.parametrize("module, method", cases(lambda cls: [cls.forward], qualname, TRT_CLASSES))
def test_annotations_are_one_dict_that_keeps_changes(module, method):
    function = method.function_in(module)
    last = method.parameters[-1].name
    with attributes_restored(function):
        function.__annotations__[last] = "int"
        assert function.__annotations__ is function.__annotations__
        assert function.__annotations__[last] == "int"
        assert inspect.signature(function).parameters[last].annotation == "int"


@pytest.mark.parametrize(
    "module, method, defaults, args, outcome",
    [
        pytest.param(
            detection,
            ONNX_DETECTOR.initialize,
            None,
            (SELF, b"m", "cpu"),
            "initialize() takes exactly 4 positional arguments (3 given)",
            id="OnnxDetector.initialize without defaults",
        ),
        pytest.param(
            detection,
            TRT_DETECTOR.init,
            ("cuda",),
            (SELF,),
            "__init__() takes at least 3 positional arguments (1 given)",
            id="TrtDetector.__init__ with one default",
        ),
        pytest.param(
            detection,
            TRT_DETECTOR.initialize,
            (0,),
            (SELF, b"m", "cpu"),
            "Argument 'device_id' has incorrect type (expected str, got int)",
            id="TrtDetector.initialize with a default of the wrong type",
        ),
        pytest.param(
            detection,
            TRT_DETECTOR.initialize,
            ("0",),
            (SELF, b"m", "cpu"),
            REACHED_BODY,
            id="TrtDetector.initialize with a device_id default",
        ),
        pytest.param(
            detection,
            TRT_DETECTOR.forward,
            (0.5,),
            (SELF, None),
            REACHED_BODY,
            id="TrtDetector.forward with a threshold default",
        ),
    ],
)
def test_changed_defaults_change_binding_and_signature(module, method, defaults, args, outcome):
    function = method.function_in(module)
    with attributes_restored(function):
        function.__defaults__ = defaults
        instance = unconstructed(module, method)
        if outcome is REACHED_BODY:
            with bodies_stop_on_entry(module), pytest.raises(REACHED_BODY):
                call_on_class(module, method, instance, args, {})
        else:
            with pytest.raises(TypeError) as raised:
                call_on_class(module, method, instance, args, {})
            assert str(raised.value) == outcome
        parameters = list(inspect.signature(function).parameters.values())
        with_default = [parameter.default for parameter in parameters if parameter.default is not parameter.empty]
        assert tuple(with_default) == (defaults or ())


# Binding


@pytest.mark.parametrize("module, method", METHODS)
def test_method_on_an_instance_is_a_bound_method(module, method):
    instance = unconstructed(module, method)
    function = method.function_in(module)
    bound = getattr(instance, method.name)
    assert type(bound) is types.MethodType
    assert (bound.__func__, bound.__self__) == (function, instance)
    assert getattr(method.owner_in(module), method.name) is function


@pytest.mark.parametrize(
    "module, case",
    cases(
        lambda cls: [*constructor_acceptances(cls.init), *initialize_acceptances(cls.initialize)], case_id, TRT_CLASSES
    ),
)
def test_accepted_call_reaches_the_body(module, case):
    check_accepted(module, case)


@pytest.mark.parametrize(
    "module, case", cases(lambda cls: [*constructor_refusals(cls.init), *initialize_refusals(cls.initialize)], case_id)
)
def test_refused_call(module, case):
    check_refused(module, case)
