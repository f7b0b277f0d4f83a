"""What tessaro.detection shows to Python: its globals, its classes, and how their methods bind arguments."""

from __future__ import annotations

import inspect

import cupy as cp
import numpy as np
import pytest

import tessaro.detection as detection
from models import detector_model
from surface import (
    ONNX_DETECTOR,
    SELF,
    TRT_DETECTOR,
    Accepted,
    MethodSurface,
    Refused,
    case_params,
    check_accepted,
    check_refused,
    unconstructed,
)
from tessaro.base import BaseDetector

# Classes


@pytest.mark.parametrize("name", ["OnnxDetector", "TrtDetector"])
def test_class_names_base_and_docstring(name):
    cls = getattr(detection, name)
    assert cls.__bases__ == (BaseDetector,)
    assert type(cls) is type
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "tessaro.detection")
    assert cls.__doc__ is None


# Methods


def test_signature_text_of_forward():
    assert str(inspect.signature(detection.TrtDetector.forward)) == (
        "(self, image: 'cp.ndarray', threshold: 'float') -> "
        "'tuple[list[cp.ndarray], list[cp.ndarray], list[cp.ndarray]]'"
    )


# Binding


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


@pytest.mark.parametrize(
    "case",
    case_params(
        [
            Accepted("positional", TRT_DETECTOR.forward, (SELF, ANY_IMAGE, 0.5)),
            Accepted("keywords", TRT_DETECTOR.forward, (SELF,), {"threshold": 0.5, "image": None}),
        ]
    ),
)
def test_accepted_forward_call_reaches_the_body(case):
    check_accepted(detection, case)


def forward_refusals(method: MethodSurface) -> list[Refused]:
    return [
        Refused("no arguments", method, (), "forward() takes exactly 3 positional arguments (0 given)"),
        Refused("image only", method, (SELF, ANY_IMAGE), "forward() takes exactly 3 positional arguments (2 given)"),
        Refused(
            "four positional",
            method,
            (SELF, ANY_IMAGE, 0.5, 0.5),
            "forward() takes exactly 3 positional arguments (4 given)",
        ),
        Refused(
            "missing threshold before an unexpected keyword",
            method,
            (SELF, ANY_IMAGE),
            "forward() takes exactly 3 positional arguments (2 given)",
            kwargs={"score": 0.5},
        ),
        Refused(
            "unexpected keyword",
            method,
            (SELF, ANY_IMAGE, 0.5),
            "forward() got an unexpected keyword argument 'score'",
            kwargs={"score": 0.5},
        ),
        Refused(
            "image twice",
            method,
            (SELF, ANY_IMAGE, 0.5),
            "forward() got multiple values for keyword argument 'image'",
            kwargs={"image": ANY_IMAGE},
        ),
        Refused(
            "non-string keyword", method, (SELF, ANY_IMAGE, 0.5), "forward() keywords must be strings", kwargs={0: 0.5}
        ),
        Refused(
            "repeated keyword named first",
            method,
            (SELF, ANY_IMAGE, 0.5),
            "forward() got multiple values for keyword argument 'image'",
            kwargs={"image": ANY_IMAGE, "score": 0.5},
        ),
        Refused(
            "unexpected keyword named first",
            method,
            (SELF, ANY_IMAGE, 0.5),
            "forward() got an unexpected keyword argument 'score'",
            kwargs={"score": 0.5, "image": ANY_IMAGE},
        ),
        Refused("threshold None", method, (SELF, ANY_IMAGE, None), "must be real number, not NoneType"),
        Refused(
            "threshold as text", method, (SELF, ANY_IMAGE), "must be real number, not str", kwargs={"threshold": "0.5"}
        ),
        Refused(
            "threshold whose __float__ returns an int",
            method,
            (SELF, ANY_IMAGE, IntFromFloat()),
            "IntFromFloat.__float__ returned non-float (type int)",
        ),
        Refused(
            "threshold too large for a float",
            method,
            (SELF, ANY_IMAGE, 10**400),
            "int too large to convert to float",
            error=OverflowError,
        ),
    ]


FORWARD_REFUSED = [*forward_refusals(TRT_DETECTOR.forward), *forward_refusals(ONNX_DETECTOR.forward)]


@pytest.mark.parametrize("case", case_params(FORWARD_REFUSED))
def test_refused_forward_call(case):
    check_refused(detection, case)


def test_exception_from_a_float_conversion_propagates_unchanged():
    failure = ArithmeticError("no float for this threshold")

    class Unconvertible:
        def __float__(self):
            raise failure

    with pytest.raises(ArithmeticError) as raised:
        detection.TrtDetector.forward(unconstructed(detection, TRT_DETECTOR.forward), ANY_IMAGE, Unconvertible())
    assert raised.value is failure


@pytest.fixture(scope="module")
def detector():
    return detection.OnnxDetector(model_bytes=detector_model(9, height=64, width=64), device="cpu")


@pytest.mark.parametrize(
    "threshold, as_float",
    [
        pytest.param(1, 1.0, id="int 1"),
        pytest.param(0, 0.0, id="int 0"),
        pytest.param(True, 1.0, id="bool"),
        pytest.param(FloatLike(0.5), 0.5, id="__float__"),
        pytest.param(IndexLike(1), 1.0, id="__index__"),
    ],
)
def test_forward_body_receives_the_threshold_as_a_float(detector, threshold, as_float):
    image = np.zeros((64, 64, 3), np.uint8)
    image[:, :32] = 255
    image = cp.asarray(image)

    converted = detector.forward(image, threshold)
    plain = detector.forward(image, as_float)
    for got, expected in zip(converted, plain, strict=True):
        assert [cp.asnumpy(part).tolist() for part in got] == [cp.asnumpy(part).tolist() for part in expected]
    assert sum(len(part) for part in plain[0]) > 0
