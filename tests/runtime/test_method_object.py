"""The method objects as the garbage collector and unusual callers meet them: cycles through their attributes, a
cleared object, repeated keyword names, a deleted signature. Cases that could crash run in a fresh process."""

from __future__ import annotations

import inspect

import pytest

import tessaro.detection as detection
import tessaro.swap as swap
from fresh_interpreter import run_child
from surface import ONNX_DETECTOR, ONNX_SWAPPER, SELF, TRT_SWAPPER, unconstructed, vectorcall

# (module, ONNX Runtime class, its base class)
MODULES = [
    pytest.param("tessaro.detection", "OnnxDetector", "BaseDetector", id="detection"),
    pytest.param("tessaro.swap", "OnnxSwapper", "BaseSwapper", id="swap"),
]

# A child's set-up: the module's import fails at its TensorRT class, so that nothing but the test holds the
# ONNX Runtime class and its methods. Dropping them makes them garbage, which only the collector can free.
DROPPABLE_METHOD = """
import gc
import types
import weakref
import tessaro
base = types.ModuleType("tessaro.base")
exec('''
survivors = []

class {base}:
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.__name__.startswith("Trt"):
            raise LookupError(cls.__name__)
        survivors.append(cls)
''', vars(base))
sys.modules["tessaro.base"] = base
try:
    import {module}
except LookupError:
    pass
del sys.modules["tessaro.base"]
function = vars(base.survivors.pop())["initialize"]
gc.collect()


class Holder:
    pass


class Name(str):
    pass
"""

# How each attribute comes to hold an object that refers back to the method.
BACK_REFERENCES = {
    "__module__": "holder = Holder(); holder.function = function; function.__module__ = holder",
    "__name__": "name = Name('initialize'); name.function = function; function.__name__ = name",
    "__qualname__": "name = Name('X.initialize'); name.function = function; function.__qualname__ = name",
    "__doc__": "holder = Holder(); holder.function = function; function.__doc__ = holder",
    "no attribute": "",
}


@pytest.mark.parametrize("attribute", BACK_REFERENCES)
@pytest.mark.parametrize("module, cls, base", MODULES)
def test_a_cycle_through_a_method_attribute_is_collected(tmp_path, module, cls, base, attribute):
    findings = run_child(
        DROPPABLE_METHOD.format(module=module, base=base)
        + f"""
{BACK_REFERENCES[attribute]}
watch = weakref.ref(function)
for name in ("function", "holder", "name"):
    globals().pop(name, None)
gc.collect()
report(collected=watch() is None)
""",
        tmp_path,
    )

    assert findings == {"collected": True}


# What CPython's own tp_clear is for a type, called as the collector calls it on an object in a cycle.
CLEARED = """
import ctypes
import inspect
import {module} as module

PY_TP_CLEAR = 51
get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.restype = ctypes.c_void_p
get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(module.{cls}.initialize), PY_TP_CLEAR))

function = module.{cls}.initialize
function.__signature__ = inspect.signature(function)
function.__kwdefaults__ = {{"device_id": "1"}}
clear(function)
instance = module.{cls}.__new__(module.{cls})

def outcome(call):
    try:
        return repr(call())
    except Exception as error:
        return failure(error)
"""


@pytest.mark.parametrize("module, cls, base", MODULES)
def test_a_cleared_method_stays_safe_to_inspect_and_call(tmp_path, module, cls, base):
    findings = run_child(
        CLEARED.format(module=module, cls=cls)
        + """
report(
    names=[function.__name__, function.__qualname__],
    repr=repr(function).split(" at ")[0],
    attributes=[repr(getattr(function, name)) for name in (
        "__module__", "__doc__", "__defaults__", "__kwdefaults__", "__annotations__", "__globals__", "__dict__")],
    signature=str(inspect.signature(function)),
    too_few=outcome(lambda: function(instance, b"m", "cpu")),
    reaches_the_body=outcome(lambda: function(instance, b"m", "cpu", "0")),
)
""",
        tmp_path,
    )

    assert findings == {
        "names": ["", ""],
        "repr": "<function ",
        "attributes": ["None", "None", "None", "None", "{}", "None", "{}"],
        "signature": "(self, model_bytes, device, device_id)",
        # Its defaults are gone, and with its globals so is `onnxruntime`: only the builtins are left.
        "too_few": ["TypeError", "initialize() takes exactly 4 positional arguments (3 given)"],
        "reaches_the_body": ["NameError", "name 'onnxruntime' is not defined"],
    }


# Keyword names that only the vectorcall protocol can pass


@pytest.mark.parametrize(
    "module, method, args, keywords, message",
    [
        pytest.param(
            detection,
            ONNX_DETECTOR.init,
            (SELF,),
            [("model_path", "a"), ("model_path", "b")],
            "__init__() got multiple values for keyword argument 'model_path'",
            id="__init__",
        ),
        pytest.param(
            swap,
            ONNX_SWAPPER.batch_get,
            (SELF, []),
            [("latent", None), ("max_batch", 1), ("latent", None)],
            "batch_get() got multiple values for keyword argument 'latent'",
            id="batch_get",
        ),
        pytest.param(
            swap,
            TRT_SWAPPER.forward,
            (),
            [("self", SELF), ("batch", None), ("self", SELF), ("latent", None)],
            "forward() got multiple values for keyword argument 'self'",
            id="self",
        ),
        pytest.param(
            detection,
            ONNX_DETECTOR.forward,
            (SELF,),
            [("threshold", 1.0), ("image", None), ("image", None), ("other", 1)],
            "forward() got multiple values for keyword argument 'image'",
            id="repeated before an unknown one",
        ),
        pytest.param(
            detection,
            ONNX_DETECTOR.forward,
            (SELF,),
            [("threshold", 1.0), ("image", None), ("other", 1), ("image", None)],
            "forward() got an unexpected keyword argument 'other'",
            id="unknown before the repeat",
        ),
    ],
)
def test_a_repeated_keyword_name_is_refused(module, method, args, keywords, message):
    instance = unconstructed(module, method)
    function = getattr(method.owner_in(module), method.name)
    args = tuple(instance if value is SELF else value for value in args)
    keywords = [(key, instance if value is SELF else value) for key, value in keywords]

    with pytest.raises(TypeError) as raised:
        vectorcall(function, args, keywords)

    assert type(raised.value) is TypeError
    assert str(raised.value) == message
    assert vars(instance) == {}


# A stored signature


def test_deleting_a_signature_that_was_never_stored_raises_attribute_error():
    function = detection.OnnxDetector.forward

    with pytest.raises(AttributeError) as raised:
        del function.__signature__

    assert str(raised.value) == "'tessaro.detection.function' object has no attribute '__signature__'"
    assert "__signature__" not in function.__dict__
    assert inspect.signature(function) == ONNX_DETECTOR.forward.signature()


def test_a_stored_signature_is_shown_until_it_is_deleted():
    function = swap.OnnxSwapper.forward
    stored = inspect.Signature()

    function.__signature__ = stored
    try:
        assert function.__signature__ is stored
        assert inspect.signature(function) is stored
    finally:
        del function.__signature__

    assert inspect.signature(function) == ONNX_SWAPPER.forward.signature()
    with pytest.raises(AttributeError):
        del function.__signature__
