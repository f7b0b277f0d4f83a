"""What tessaro.swap shows to Python: its globals, its classes, and how their methods bind arguments."""

from __future__ import annotations

import inspect

import cupy as cp
import pytest

import tessaro.swap as swap
from surface import (
    ONNX_SWAPPER,
    SELF,
    TRT_SWAPPER,
    Accepted,
    BodyReached,
    MethodSurface,
    Refused,
    case_params,
    check_accepted,
    check_refused,
)
from tessaro.base import BaseSwapper

TRT_DOC = "Face swapper using TensorRT for high-performance face identity transfer."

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


# Classes


@pytest.mark.parametrize(
    "cls, doc",
    [
        pytest.param(swap.OnnxSwapper, None, id="OnnxSwapper"),
        pytest.param(swap.TrtSwapper, TRT_DOC, id="TrtSwapper"),
    ],
)
def test_class_names_base_and_docstring(cls, doc):
    assert cls.__bases__ == (BaseSwapper,)
    assert type(cls) is type
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (cls.__qualname__, cls.__name__, "tessaro.swap")
    assert cls.__doc__ == doc
    assert vars(cls)["__doc__"] == doc


# Methods


def test_signature_text_of_batch_get():
    assert str(inspect.signature(swap.OnnxSwapper.batch_get)) == (
        "(self, target_images: 'list[cp.ndarray]', latent: 'cp.ndarray | list[cp.ndarray]', max_batch: 'int' = 16)"
        " -> 'list[cp.ndarray]'"
    )


# Binding


ANYTHING = object()


class TouchedByTheBody:
    """An argument that shows the body reached it: forward looks at its arrays before anything else."""

    def __getattr__(self, name: str):
        raise BodyReached(name)


@pytest.mark.parametrize(
    "case",
    case_params(
        [
            Accepted("positional", TRT_SWAPPER.forward, (SELF, TouchedByTheBody(), TouchedByTheBody())),
            Accepted(
                "keywords", TRT_SWAPPER.forward, (SELF,), {"latent": TouchedByTheBody(), "batch": TouchedByTheBody()}
            ),
            Accepted("default max_batch", TRT_SWAPPER.batch_get, (SELF, FACES, LATENT)),
            Accepted("any latent and max_batch", TRT_SWAPPER.batch_get, (SELF, [], ANYTHING, 0)),
            Accepted(
                "keywords",
                TRT_SWAPPER.batch_get,
                (SELF,),
                {"max_batch": -1, "latent": [LATENT], "target_images": FACES},
            ),
        ]
    ),
)
def test_accepted_forward_and_batch_get_call_reaches_the_body(case):
    check_accepted(swap, case)


def forward_refusals(method: MethodSurface) -> list[Refused]:
    return [
        Refused("no arguments", method, (), "forward() takes exactly 3 positional arguments (0 given)"),
        Refused("batch only", method, (SELF, ANYTHING), "forward() takes exactly 3 positional arguments (2 given)"),
        Refused(
            "four positional",
            method,
            (SELF, ANYTHING, LATENT, LATENT),
            "forward() takes exactly 3 positional arguments (4 given)",
        ),
        Refused(
            "missing latent beside an unexpected keyword",
            method,
            (SELF, ANYTHING),
            "forward() takes exactly 3 positional arguments (2 given)",
            kwargs={"source": LATENT},
        ),
        Refused(
            "unexpected keyword",
            method,
            (SELF, ANYTHING, LATENT),
            "forward() got an unexpected keyword argument 'source'",
            kwargs={"source": LATENT},
        ),
        Refused(
            "batch twice",
            method,
            (SELF, ANYTHING, LATENT),
            "forward() got multiple values for keyword argument 'batch'",
            kwargs={"batch": ANYTHING},
        ),
        Refused(
            "non-string keyword",
            method,
            (SELF, ANYTHING, LATENT),
            "forward() keywords must be strings",
            kwargs={0: LATENT},
        ),
    ]


def batch_get_refusals(method: MethodSurface) -> list[Refused]:
    list_expected = "Argument 'target_images' has incorrect type (expected list, got {})"
    int_expected = "Argument 'max_batch' has incorrect type (expected int, got {})"
    return [
        Refused("no arguments", method, (), "batch_get() takes at least 3 positional arguments (0 given)"),
        Refused(
            "target_images only", method, (SELF, FACES), "batch_get() takes at least 3 positional arguments (2 given)"
        ),
        Refused(
            "missing latent beside max_batch",
            method,
            (SELF, FACES),
            "batch_get() takes at least 3 positional arguments (2 given)",
            kwargs={"max_batch": 4},
        ),
        Refused(
            "five positional",
            method,
            (SELF, FACES, LATENT, 16, 16),
            "batch_get() takes at most 4 positional arguments (5 given)",
        ),
        Refused(
            "unexpected keyword",
            method,
            (SELF, FACES, LATENT),
            "batch_get() got an unexpected keyword argument 'batch_size'",
            kwargs={"batch_size": 4},
        ),
        Refused(
            "target_images twice",
            method,
            (SELF, FACES, LATENT),
            "batch_get() got multiple values for keyword argument 'target_images'",
            kwargs={"target_images": FACES},
        ),
        Refused(
            "max_batch twice",
            method,
            (SELF, FACES, LATENT, 4),
            "batch_get() got multiple values for keyword argument 'max_batch'",
            kwargs={"max_batch": 4},
        ),
        Refused(
            "non-string keyword",
            method,
            (SELF, FACES, LATENT),
            "batch_get() keywords must be strings",
            kwargs={b"max_batch": 4},
        ),
        Refused(
            "target_images a single device image", method, (SELF, FACE, LATENT), list_expected.format(type_name(FACE))
        ),
        Refused("target_images a tuple", method, (SELF, tuple(FACES), LATENT), list_expected.format("tuple")),
        Refused(
            "target_images None by keyword",
            method,
            (SELF,),
            list_expected.format("NoneType"),
            kwargs={"target_images": None, "latent": LATENT},
        ),
        Refused(
            "target_images a list subclass",
            method,
            (SELF, FaceList(FACES), LATENT),
            list_expected.format("FaceList"),
            subclass_note=True,
        ),
        Refused("max_batch True", method, (SELF, FACES, LATENT, True), int_expected.format("bool"), subclass_note=True),
        Refused(
            "max_batch 8.0", method, (SELF, FACES, LATENT), int_expected.format("float"), kwargs={"max_batch": 8.0}
        ),
        Refused("max_batch None", method, (SELF, FACES, LATENT, None), int_expected.format("NoneType")),
        Refused("first bad argument wins", method, (SELF, tuple(FACES), LATENT, 8.0), list_expected.format("tuple")),
    ]


REFUSED = [
    *forward_refusals(ONNX_SWAPPER.forward),
    *forward_refusals(TRT_SWAPPER.forward),
    *batch_get_refusals(ONNX_SWAPPER.batch_get),
    *batch_get_refusals(TRT_SWAPPER.batch_get),
]


@pytest.mark.parametrize("case", case_params(REFUSED))
def test_refused_forward_and_batch_get_call(case):
    check_refused(swap, case)
