"""What tessaro.swap shows to Python: its globals, its classes, and how their methods bind arguments."""

from __future__ import annotations

import importlib
import inspect
import os
import pydoc
import types

import cupy as cp
import pytest

import tessaro.swap as swap
from surface import (
    SELF,
    MethodSurface,
    Param,
    Refused,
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
from tessaro.base import BaseSwapper

TRT_DOC = "Face swapper using TensorRT for high-performance face identity transfer."
ONNX_BATCH_GET_DOC = "\n        Face swap inference method using the new TrtSwap-compatible interface.\n        "
TRT_BATCH_GET_DOC = "\n        Inference with TensorRT face swap model.\n        "


def forward(owner: str, doc: str) -> MethodSurface:
    return MethodSurface(owner, "forward", (Param("self"), Param("batch", "cp.ndarray"), Param("latent", "cp.ndarray")),
                         returns="cp.ndarray", doc=doc)


def batch_get(owner: str, doc: str) -> MethodSurface:
    return MethodSurface(owner, "batch_get", (
        Param("self"),
        Param("target_images", "list[cp.ndarray]"),
        Param("latent", "cp.ndarray | list[cp.ndarray]"),
        Param("max_batch", "int", 16),
    ), returns="list[cp.ndarray]", doc=doc)


ONNX_INIT, ONNX_INITIALIZE, ONNX_FORWARD, ONNX_BATCH_GET = (
    constructor("OnnxSwapper"), initialize("OnnxSwapper", device_id_default="0"),
    forward("OnnxSwapper", "Forward pass using ONNX"), batch_get("OnnxSwapper", ONNX_BATCH_GET_DOC))
TRT_INIT, TRT_INITIALIZE, TRT_FORWARD, TRT_BATCH_GET = (
    constructor("TrtSwapper"), initialize("TrtSwapper"),
    forward("TrtSwapper", "Forward pass using TensorRT"), batch_get("TrtSwapper", TRT_BATCH_GET_DOC))
METHODS = [ONNX_INIT, ONNX_INITIALIZE, ONNX_FORWARD, ONNX_BATCH_GET,
           TRT_INIT, TRT_INITIALIZE, TRT_FORWARD, TRT_BATCH_GET]

# TrtSwapper's bodies arrive with the TensorRT work; until then reaching one raises this.
REACHED_BODY = NotImplementedError

FACE = cp.zeros((8, 8, 3), dtype=cp.uint8)
FACES = [FACE, FACE]
LATENT = cp.zeros((1, 512), dtype=cp.float32)

_HEAP_TYPE = 1 << 9


def type_name(value) -> str:
    """The type name the binder's messages show: a type defined in C is named with its module, as CPython does."""
    cls = type(value)
    if cls.__flags__ & _HEAP_TYPE or cls.__module__ == "builtins":
        return cls.__name__
    return f"{cls.__module__}.{cls.__qualname__}"


class FaceList(list):
    """A list by inheritance only, which the exact type check refuses."""


# Module


def test_globals_are_bound_in_import_order_after_the_standard_attributes():
    names = list(vars(swap))
    assert names[-8:] == ["os", "cp", "onnxruntime", "px", "BaseSwapper", "OnnxSwapper", "TrtSwapper", "__test__"]
    assert set(names[:-8]) == {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


@pytest.mark.parametrize("name, module_name", [
    ("os", "os"), ("cp", "cupy"), ("onnxruntime", "onnxruntime"), ("px", "lumigrid"),
], ids=["os", "cp", "onnxruntime", "px"])
def test_platform_globals_are_the_imported_modules(name, module_name):
    assert vars(swap)[name] is importlib.import_module(module_name)


def test_base_class_global_is_the_packages_base_swapper():
    assert swap.BaseSwapper is BaseSwapper


def test_standard_attributes_come_from_the_module_spec():
    spec = swap.__spec__
    assert (swap.__name__, swap.__package__, swap.__doc__) == ("tessaro.swap", "tessaro", None)
    assert spec.name == "tessaro.swap"
    assert swap.__loader__ is spec.loader
    assert swap.__file__ == spec.origin
    assert os.path.isfile(swap.__file__)
    assert not hasattr(swap, "__path__")


def test_test_global_is_an_empty_dict():
    assert type(swap.__test__) is dict
    assert swap.__test__ == {}


# Classes


@pytest.mark.parametrize("cls, doc", [(swap.OnnxSwapper, None), (swap.TrtSwapper, TRT_DOC)],
                         ids=["OnnxSwapper", "TrtSwapper"])
def test_class_names_base_and_docstring(cls, doc):
    assert cls.__bases__ == (BaseSwapper,)
    assert type(cls) is type
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (cls.__qualname__, cls.__name__, "tessaro.swap")
    assert cls.__doc__ == doc
    assert vars(cls)["__doc__"] == doc


@pytest.mark.parametrize("cls", [swap.OnnxSwapper, swap.TrtSwapper], ids=lambda cls: cls.__name__)
def test_class_defines_exactly_its_four_methods_in_order(cls):
    class Statement(BaseSwapper):
        pass

    # What a class statement adds by itself (such as __module__ and __doc__) is no attribute of the class's own.
    own = [name for name in vars(cls) if name not in vars(Statement)]
    assert own == ["__init__", "initialize", "forward", "batch_get"]
    assert {type(vars(cls)[name]) for name in own} == {type(vars(swap.OnnxSwapper)["forward"])}


# Methods


@pytest.mark.parametrize("method", method_params(METHODS))
def test_method_names(method):
    function = method.function_in(swap)
    assert (function.__name__, function.__qualname__, function.__module__) == (
        method.name, method.qualname, "tessaro.swap")


@pytest.mark.parametrize("method", method_params(METHODS))
def test_method_docstring_keeps_its_whitespace(method):
    assert method.function_in(swap).__doc__ == method.doc


@pytest.mark.parametrize("method", method_params(METHODS))
def test_method_defaults(method):
    function = method.function_in(swap)
    assert function.__defaults__ == method.defaults
    assert [type(value) for value in function.__defaults__ or ()] == [type(value) for value in method.defaults or ()]
    assert function.__kwdefaults__ is None


@pytest.mark.parametrize("method", method_params(METHODS))
def test_method_annotations_are_the_declared_strings_in_order(method):
    annotations = method.function_in(swap).__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == method.annotations


@pytest.mark.parametrize("method", method_params(METHODS))
def test_signature_of_the_method_and_of_the_bound_method(method):
    instance = unconstructed(swap, method)
    assert inspect.signature(method.function_in(swap)) == method.signature()
    assert inspect.signature(getattr(instance, method.name)) == method.signature(bound=True)


def test_signature_text_of_batch_get():
    assert str(inspect.signature(swap.OnnxSwapper.batch_get)) == (
        "(self, target_images: 'list[cp.ndarray]', latent: 'cp.ndarray | list[cp.ndarray]', max_batch: 'int' = 16)"
        " -> 'list[cp.ndarray]'")


@pytest.mark.parametrize("method", method_params(METHODS))
def test_help_shows_the_parameters_and_the_cleaned_docstring(method):
    text = pydoc.plain(pydoc.render_doc(method.owner_in(swap)))
    assert f" |  {method.name}{method.signature()}\n" in text
    alone = pydoc.plain(pydoc.render_doc(method.function_in(swap))).splitlines()
    doc_lines = [f"    {method.doc.strip()}"] if method.doc else []
    assert alone[2:] == [f"{method.name}{method.signature()}", *doc_lines]


# Binding


@pytest.mark.parametrize("method", method_params(METHODS))
def test_method_on_an_instance_is_a_bound_method(method):
    instance = unconstructed(swap, method)
    function = method.function_in(swap)
    bound = getattr(instance, method.name)
    assert type(bound) is types.MethodType
    assert (bound.__func__, bound.__self__) == (function, instance)
    assert getattr(method.owner_in(swap), method.name) is function


ANYTHING = object()


@pytest.mark.parametrize("method, args, kwargs", [
    (TRT_INIT, (SELF,), {}),
    (TRT_INIT, (SELF, "m.onnx", b"m", "cpu"), {}),
    (TRT_INIT, (), {"self": SELF, "device": "cuda:1", "model_path": "m.onnx"}),
    (TRT_INITIALIZE, (SELF, b"m", "cpu", "0"), {}),
    (TRT_INITIALIZE, (), {"device_id": "1", "device": "cuda:1", "model_bytes": b"m", "self": SELF}),
    (TRT_FORWARD, (SELF, ANYTHING, ANYTHING), {}),
    (TRT_FORWARD, (SELF,), {"latent": None, "batch": None}),
    (TRT_BATCH_GET, (SELF, FACES, LATENT), {}),
    (TRT_BATCH_GET, (SELF, [], ANYTHING, 0), {}),
    (TRT_BATCH_GET, (SELF,), {"max_batch": -1, "latent": [LATENT], "target_images": FACES}),
], ids=["__init__ defaults", "__init__ all positional", "__init__ keywords", "initialize positional",
        "initialize keywords in any order", "forward positional", "forward keywords", "batch_get default max_batch",
        "batch_get any latent and max_batch", "batch_get keywords"])
def test_accepted_trt_calls_reach_the_body(method, args, kwargs):
    instance = unconstructed(swap, method)
    with pytest.raises(REACHED_BODY):
        call_on_class(swap, method, instance, args, kwargs)
    with pytest.raises(REACHED_BODY):
        getattr(instance, method.name)(*args[1:], **{key: value for key, value in kwargs.items() if key != "self"})


def forward_refusals(method: MethodSurface) -> list[Refused]:
    return [
        Refused("no arguments", method, (), "forward() takes exactly 3 positional arguments (0 given)"),
        Refused("batch only", method, (SELF, ANYTHING), "forward() takes exactly 3 positional arguments (2 given)"),
        Refused("four positional", method, (SELF, ANYTHING, LATENT, LATENT),
                "forward() takes exactly 3 positional arguments (4 given)"),
        Refused("missing latent beside an unexpected keyword", method, (SELF, ANYTHING),
                "forward() takes exactly 3 positional arguments (2 given)", kwargs={"source": LATENT}),
        Refused("unexpected keyword", method, (SELF, ANYTHING, LATENT),
                "forward() got an unexpected keyword argument 'source'", kwargs={"source": LATENT}),
        Refused("batch twice", method, (SELF, ANYTHING, LATENT),
                "forward() got multiple values for keyword argument 'batch'", kwargs={"batch": ANYTHING}),
        Refused("non-string keyword", method, (SELF, ANYTHING, LATENT), "forward() keywords must be strings",
                kwargs={0: LATENT}),
    ]


def batch_get_refusals(method: MethodSurface) -> list[Refused]:
    list_expected = "Argument 'target_images' has incorrect type (expected list, got {})"
    int_expected = "Argument 'max_batch' has incorrect type (expected int, got {})"
    return [
        Refused("no arguments", method, (), "batch_get() takes at least 3 positional arguments (0 given)"),
        Refused("target_images only", method, (SELF, FACES),
                "batch_get() takes at least 3 positional arguments (2 given)"),
        Refused("missing latent beside max_batch", method, (SELF, FACES),
                "batch_get() takes at least 3 positional arguments (2 given)", kwargs={"max_batch": 4}),
        Refused("five positional", method, (SELF, FACES, LATENT, 16, 16),
                "batch_get() takes at most 4 positional arguments (5 given)"),
        Refused("unexpected keyword", method, (SELF, FACES, LATENT),
                "batch_get() got an unexpected keyword argument 'batch_size'", kwargs={"batch_size": 4}),
        Refused("target_images twice", method, (SELF, FACES, LATENT),
                "batch_get() got multiple values for keyword argument 'target_images'",
                kwargs={"target_images": FACES}),
        Refused("max_batch twice", method, (SELF, FACES, LATENT, 4),
                "batch_get() got multiple values for keyword argument 'max_batch'", kwargs={"max_batch": 4}),
        Refused("non-string keyword", method, (SELF, FACES, LATENT), "batch_get() keywords must be strings",
                kwargs={b"max_batch": 4}),
        Refused("target_images a single device image", method, (SELF, FACE, LATENT),
                list_expected.format(type_name(FACE))),
        Refused("target_images a tuple", method, (SELF, tuple(FACES), LATENT), list_expected.format("tuple")),
        Refused("target_images None by keyword", method, (SELF,), list_expected.format("NoneType"),
                kwargs={"target_images": None, "latent": LATENT}),
        Refused("target_images a list subclass", method, (SELF, FaceList(FACES), LATENT),
                list_expected.format("FaceList"), subclass_note=True),
        Refused("max_batch True", method, (SELF, FACES, LATENT, True), int_expected.format("bool"),
                subclass_note=True),
        Refused("max_batch 8.0", method, (SELF, FACES, LATENT), int_expected.format("float"),
                kwargs={"max_batch": 8.0}),
        Refused("max_batch None", method, (SELF, FACES, LATENT, None), int_expected.format("NoneType")),
        Refused("first bad argument wins", method, (SELF, tuple(FACES), LATENT, 8.0), list_expected.format("tuple")),
    ]


REFUSED = [
    *constructor_refusals(ONNX_INIT),
    *constructor_refusals(TRT_INIT),
    *initialize_refusals(ONNX_INITIALIZE),
    *initialize_refusals(TRT_INITIALIZE),
    *forward_refusals(ONNX_FORWARD),
    *forward_refusals(TRT_FORWARD),
    *batch_get_refusals(ONNX_BATCH_GET),
    *batch_get_refusals(TRT_BATCH_GET),
]


@pytest.mark.parametrize("case", refused_params(REFUSED))
def test_refused_call(case):
    check_refused(swap, case)
