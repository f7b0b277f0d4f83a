"""Random calls of every public method of both modules: each gives exactly the binding or type-check error that the
binding rules predict, or reaches the body; none crashes or raises anything else."""

from __future__ import annotations

import math
import types
from dataclasses import dataclass

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tessaro.detection as detection
import tessaro.swap as swap
from surface import (
    ONNX_DETECTOR,
    ONNX_SWAPPER,
    REACHED_BODY,
    TRT_DETECTOR,
    TRT_SWAPPER,
    Blob,
    BodyReached,
    MethodSurface,
    Text,
    bodies_stop_on_entry,
    vectorcall,
)

# Bounded and the same on every run: a few hundred calls per method, in about a second.
FUZZ = settings(
    max_examples=100, deadline=None, derandomize=True, database=None, suppress_health_check=[HealthCheck.too_slow]
)

METHODS = [
    pytest.param(module, method, id=method.qualname)
    for module, classes in ((detection, (ONNX_DETECTOR, TRT_DETECTOR)), (swap, (ONNX_SWAPPER, TRT_SWAPPER)))
    for cls in classes
    for method in cls.methods
]

# The declared annotation of a checked parameter -> (the exact type it takes, whether None passes too).
EXACT_TYPES = {
    "str": (str, False),
    "str | None": (str, True),
    "bytes": (bytes, False),
    "bytes | None": (bytes, True),
    "list[cp.ndarray]": (list, False),
    "int": (int, False),
}


# Outcomes the binding rules predict


@dataclass(frozen=True)
class Refusal:
    """A TypeError raised before the body, with this message and, for a subclass of the type, a note."""

    message: str
    subclass_note: bool = False


@dataclass(frozen=True)
class ConversionError:
    """The host's own error for a value that does not convert to a float."""

    error: type[BaseException]
    message: str


BODY = "reaches the body"


def count_refusal(method: MethodSurface, given: int) -> Refusal:
    count = len(method.parameters)
    required = count - len(method.defaults or ())
    kind, bound = (
        ("exactly", count)
        if required == count
        else (("at least", required) if given < required else ("at most", count))
    )
    return Refusal(
        f"{method.name}() takes {kind} {bound} positional argument{'' if bound == 1 else 's'} ({given} given)"
    )


def names_parameter(key, name: str) -> bool:
    return isinstance(key, str) and str.__eq__(key, name) is True


def keyword_refusal(method: MethodSurface, positional: int, keywords: list) -> Refusal:
    """The first keyword at fault, in the order given."""
    names = [parameter.name for parameter in method.parameters]
    for index, (key, _) in enumerate(keywords):
        if not isinstance(key, str):
            return Refusal(f"{method.name}() keywords must be strings")
        position = next((i for i, name in enumerate(names) if names_parameter(key, name)), None)
        if position is None:
            return Refusal(f"{method.name}() got an unexpected keyword argument '{str.__str__(key)}'")
        if position < positional or any(names_parameter(earlier, names[position]) for earlier, _ in keywords[:index]):
            return Refusal(f"{method.name}() got multiple values for keyword argument '{str.__str__(key)}'")
    raise AssertionError("every keyword was bound")


def check_refusal(parameter, value):
    if parameter.annotation == "float":
        if type(value) is float:
            return None
        try:
            # Converts as the host converts a float argument of a C function.
            math.ldexp(value, 0)
        except Exception as error:
            return ConversionError(type(error), str(error))
        return None
    if parameter.annotation not in EXACT_TYPES:
        return None
    expected, none_allowed = EXACT_TYPES[parameter.annotation]
    if type(value) is expected or (none_allowed and value is None):
        return None
    return Refusal(
        f"Argument '{parameter.name}' has incorrect type (expected {expected.__name__}, got {type(value).__name__})",
        subclass_note=isinstance(value, expected),
    )


def predicted_outcome(method: MethodSurface, args: tuple, keywords: list):
    """What the binding rules say a call with these positional arguments and keywords (in order) gives."""
    parameters = method.parameters
    if len(args) > len(parameters):
        return count_refusal(method, len(args))
    required = len(parameters) - len(method.defaults or ())
    bound = list(args)
    keywords_used = 0
    for index in range(len(args), len(parameters)):
        given = [value for key, value in keywords if names_parameter(key, parameters[index].name)]
        if given:
            bound.append(given[0])
            keywords_used += 1
        elif index < required:
            return count_refusal(method, index)
        else:
            bound.append(parameters[index].default)
    if keywords_used < len(keywords):
        return keyword_refusal(method, len(args), keywords)
    for parameter, value in zip(parameters, bound):
        refusal = check_refusal(parameter, value)
        if refusal is not None:
            return refusal
    return BODY


# Random values and calls


class Convertible:
    def __float__(self) -> float:
        return 0.25


class Unconvertible:
    def __float__(self) -> float:
        raise LookupError("no float here")


class Index:
    def __index__(self) -> int:
        return 3


class Items(list):
    pass


class Count(int):
    pass


VALUES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=2**63, max_value=2**1100),
    st.floats(),
    st.complex_numbers(),
    st.text(max_size=6),
    st.binary(max_size=6),
    st.builds(bytearray, st.binary(max_size=3)),
    st.builds(memoryview, st.binary(max_size=3)),
    st.lists(st.integers(), max_size=3),
    st.tuples(st.integers()),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
    st.builds(Text, st.text(max_size=4)),
    st.builds(Blob, st.binary(max_size=4)),
    st.builds(Items),
    st.builds(Count, st.integers()),
    st.builds(Convertible),
    st.builds(Unconvertible),
    st.builds(Index),
    st.builds(object),
)


def keyword_names(method: MethodSurface):
    names = [parameter.name for parameter in method.parameters]
    return st.one_of(
        st.sampled_from(names),
        st.builds(Text, st.sampled_from(names)),
        st.text(max_size=6),
        st.integers(),
        st.binary(max_size=3),
        st.none(),
    )


@st.composite
def calls(draw, method: MethodSurface, instance):
    """(positional arguments, keywords in order, whether through a bound method)."""
    args = draw(st.lists(VALUES, max_size=len(method.parameters) + 1))
    keywords = draw(st.lists(st.tuples(keyword_names(method), VALUES), max_size=len(method.parameters) + 1))
    place_of_self = draw(st.sampled_from(["first argument", "keyword", "bound method", "nowhere"]))
    if place_of_self in ("first argument", "bound method"):
        args.insert(0, instance)
    elif place_of_self == "keyword":
        keywords.insert(draw(st.integers(0, len(keywords))), ("self", instance))
    return tuple(args), keywords, place_of_self == "bound method"


def probe_of(module, method: MethodSurface):
    """An instance of a subclass of the method's class whose every missing attribute stops the body."""

    def stop(self, name):
        raise BodyReached(name)

    cls = method.owner_in(module)
    probe_class = types.new_class(f"Probe{cls.__name__}", (cls,), exec_body=lambda ns: ns.update(__getattr__=stop))
    return probe_class.__new__(probe_class)


def check_outcome(call, predicted, self_is_probe: bool) -> None:
    try:
        call()
    except Exception as raised:
        error = raised
    else:
        raise AssertionError(f"the call returned; predicted {predicted}")
    if predicted == BODY:
        # With another object as `self` the body fails in its own way (super(), a missing attribute).
        assert isinstance(error, REACHED_BODY) or not self_is_probe, repr(error)
        assert not isinstance(error, SystemError), repr(error)
        return
    if isinstance(predicted, ConversionError):
        assert (type(error), str(error)) == (predicted.error, predicted.message)
        return
    assert type(error) is TypeError, repr(error)
    assert str(error) == predicted.message
    notes = getattr(error, "__notes__", [])
    assert len(notes) == int(predicted.subclass_note), notes


@pytest.mark.parametrize("module, method", METHODS)
def test_random_calls_bind_as_the_rules_predict(module, method):
    instance = probe_of(module, method)
    function = method.function_in(module)

    @FUZZ
    @given(call=calls(method, instance))
    def check(call):
        args, keywords, through_bound_method = call
        if through_bound_method:
            target, passed = types.MethodType(function, instance), args[1:]
        else:
            target, passed = function, args
        bound_self = args[0] if args else next((value for key, value in keywords if names_parameter(key, "self")), None)
        check_outcome(
            lambda: vectorcall(target, passed, keywords),
            predicted_outcome(method, args, keywords),
            bound_self is instance,
        )
        assert vars(instance) == {}

    with bodies_stop_on_entry(module):
        check()
