"""What the two extension modules show to Python as modules: their globals in import order, bound to the
platform modules and the package's base class, and the standard attributes from their spec."""

from __future__ import annotations

import importlib
import os

import pytest

import tessaro.detection as detection
import tessaro.swap as swap
from tessaro.base import BaseDetector, BaseSwapper

STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

MODULES = [
    pytest.param(
        detection,
        ["os", "cp", "onnxruntime", "px", "trt", "BaseDetector", "OnnxDetector", "TrtDetector", "__test__"],
        id="detection",
    ),
    pytest.param(
        swap, ["os", "cp", "onnxruntime", "px", "BaseSwapper", "OnnxSwapper", "TrtSwapper", "__test__"], id="swap"
    ),
]

PLATFORM_GLOBALS = [
    pytest.param(detection, "os", "os", id="detection os"),
    pytest.param(detection, "cp", "cupy", id="detection cp"),
    pytest.param(detection, "onnxruntime", "onnxruntime", id="detection onnxruntime"),
    pytest.param(detection, "px", "lumigrid", id="detection px"),
    pytest.param(detection, "trt", "tensorrt", id="detection trt"),
    pytest.param(swap, "os", "os", id="swap os"),
    pytest.param(swap, "cp", "cupy", id="swap cp"),
    pytest.param(swap, "onnxruntime", "onnxruntime", id="swap onnxruntime"),
    pytest.param(swap, "px", "lumigrid", id="swap px"),
]


@pytest.mark.parametrize("module, own_globals", MODULES)
def test_globals_are_bound_in_import_order_after_the_standard_attributes(module, own_globals):
    names = list(vars(module))
    assert names[-len(own_globals) :] == own_globals
    assert set(names[: -len(own_globals)]) == STANDARD_ATTRIBUTES


@pytest.mark.parametrize("module, name, module_name", PLATFORM_GLOBALS)
def test_platform_globals_are_the_imported_modules(module, name, module_name):
    assert vars(module)[name] is importlib.import_module(module_name)


@pytest.mark.parametrize(
    "module, name, base",
    [
        pytest.param(detection, "BaseDetector", BaseDetector, id="detection"),
        pytest.param(swap, "BaseSwapper", BaseSwapper, id="swap"),
    ],
)
def test_base_class_global_is_the_packages_base_class(module, name, base):
    assert vars(module)[name] is base


@pytest.mark.parametrize(
    "module, name",
    [pytest.param(detection, "tessaro.detection", id="detection"), pytest.param(swap, "tessaro.swap", id="swap")],
)
def test_standard_attributes_come_from_the_module_spec(module, name):
    spec = module.__spec__
    assert (module.__name__, module.__package__, module.__doc__) == (name, "tessaro", None)
    assert spec.name == name
    assert module.__loader__ is spec.loader
    assert module.__file__ == spec.origin
    assert os.path.isfile(module.__file__)
    assert not hasattr(module, "__path__")
    assert spec.submodule_search_locations is None
    assert type(module.__test__) is dict
    assert module.__test__ == {}
