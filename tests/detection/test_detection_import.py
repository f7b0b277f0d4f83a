"""Importing tessaro.detection, each case in a fresh process: failures, retries, other interpreters, class creation."""

from __future__ import annotations

import importlib.util
import textwrap

import pytest

from fresh_interpreter import run_child

# Failed imports

# The modules the import brings in, in its order; a failure at one must leave the later ones unimported.
IMPORT_ORDER = ["cupy", "onnxruntime", "lumigrid", "tensorrt", "tessaro.base"]


@pytest.mark.parametrize("missing", IMPORT_ORDER)
def test_missing_dependency_fails_the_import_and_stops_it(tmp_path, missing):
    findings = run_child(
        f"""
        import tessaro
        later = {IMPORT_ORDER[IMPORT_ORDER.index(missing) + 1 :]!r}
        loaded_before = [name for name in later if name in sys.modules]
        sys.modules[{missing!r}] = None
        try:
            import tessaro.detection
        except BaseException as error:
            outcome = failure(error)
        else:
            outcome = None
        report(outcome=outcome, registered="tessaro.detection" in sys.modules, bound=hasattr(tessaro, "detection"),
               imported_later=[name for name in later if name in sys.modules and name not in loaded_before])
    """,
        tmp_path,
    )

    assert findings == {
        "outcome": ["ModuleNotFoundError", f"import of {missing} halted; None in sys.modules"],
        "registered": False,
        "bound": False,
        "imported_later": [],
    }


# A cause placed before the import, the way to remove it after the import failed, and that failure.
CAUSES = {
    "tensorrt missing": ('sys.modules["tensorrt"] = None', 'del sys.modules["tensorrt"]', "ModuleNotFoundError"),
    "base without BaseDetector": (
        'import types; sys.modules["tessaro.base"] = types.ModuleType("tessaro.base")',
        'del sys.modules["tessaro.base"]',
        "ImportError",
    ),
}


@pytest.mark.parametrize("cause, remedy, error", CAUSES.values(), ids=CAUSES.keys())
def test_failed_import_succeeds_when_retried_after_the_cause_is_gone(tmp_path, cause, remedy, error):
    findings = run_child(
        f"""
        import importlib
        {cause}
        try:
            import tessaro.detection
        except ImportError as error:
            first = type(error).__name__
        {remedy}
        module = importlib.import_module("tessaro.detection")
        import tessaro.base
        report(first=first, registered=sys.modules["tessaro.detection"] is module,
               base=module.BaseDetector is tessaro.base.BaseDetector,
               classes=[module.OnnxDetector.__qualname__, module.TrtDetector.__qualname__],
               last_global=list(vars(module))[-1])
    """,
        tmp_path,
    )

    assert findings == {
        "first": error,
        "registered": True,
        "base": True,
        "classes": ["OnnxDetector", "TrtDetector"],
        "last_global": "__test__",
    }


def test_module_loaded_outside_its_package_fails_at_the_relative_import(tmp_path):
    findings = run_child(
        """
        import importlib.util
        origin = importlib.util.find_spec("tessaro.detection").origin
        top_level = importlib.util.spec_from_file_location("detection", origin)
        module = importlib.util.module_from_spec(top_level)
        try:
            top_level.loader.exec_module(module)
        except BaseException as error:
            outcome = failure(error)
        import tessaro.detection
        report(outcome=outcome, then_imported_as=tessaro.detection.__name__)
    """,
        tmp_path,
    )

    assert findings == {
        "outcome": ["ImportError", "attempted relative import with no known parent package"],
        "then_imported_as": "tessaro.detection",
    }


# Other interpreters


def _subinterpreters_available() -> bool:
    return any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters"))


@pytest.mark.skipif(not _subinterpreters_available(), reason="this Python offers no way to start a subinterpreter")
def test_second_interpreter_cannot_load_the_module(tmp_path):
    # The subinterpreter makes the report: it shares the process's standard output.
    findings = run_child(
        """
        import tessaro.detection
        script = (
            "import json\\n"
            "try:\\n"
            "    import tessaro.detection\\n"
            "except BaseException as error:\\n"
            "    print('REPORT ' + json.dumps([type(error).__name__, str(error)]), flush=True)\\n"
        )
        # A legacy interpreter shares the GIL and has no extension-module restrictions of its own, so
        # only the module's guard can refuse the import.
        try:
            import _interpreters as interpreters
            interpreter = interpreters.create("legacy")
        except ModuleNotFoundError:
            import _xxsubinterpreters as interpreters
            interpreter = interpreters.create(isolated=False)
        interpreters.run_string(interpreter, script)
        interpreters.destroy(interpreter)
    """,
        tmp_path,
    )

    assert findings == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]


# Class creation, as a class statement with the package's base class would do it

METACLASS_BASE = """
class Reached(Exception):
    pass

prepared = []
created = []

class Namespace(dict):
    def __init__(self, name):
        super().__init__()
        self.keys_set = []
        prepared.append((name, self))

    def __setitem__(self, key, value):
        self.keys_set.append(key)
        super().__setitem__(key, value)

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return Namespace(name)

    def __new__(mcls, name, bases, namespace):
        created.append((name, [base.__name__ for base in bases], type(namespace).__name__))
        return super().__new__(mcls, name, bases, dict(namespace))

class BaseDetector(metaclass=Meta):
    def __init__(self, *args):
        raise Reached(args)

# Only the classes that the module creates count.
prepared.clear()
created.clear()
"""

MRO_ENTRIES_BASE = """
class Reached(Exception):
    pass

class Real:
    def __init__(self, *args):
        raise Reached(args)

class Alias:
    def __mro_entries__(self, bases):
        return (Real,)

BaseDetector = Alias()
"""

BASE_IMPORTED = """
import types
import tessaro
base = types.ModuleType("tessaro.base")
exec({source!r}, vars(base))
sys.modules["tessaro.base"] = base
import tessaro.detection as detection

def super_reached(cls):
    try:
        cls.__init__(cls.__new__(cls), None, b"m", "cpu")
    except base.Reached as reached:
        return repr(reached.args[0])
"""


def test_classes_use_the_base_metaclass_and_its_prepared_namespace(tmp_path):
    findings = run_child(
        BASE_IMPORTED.format(source=METACLASS_BASE)
        + textwrap.dedent("""
        namespaces = [namespace for _, namespace in base.prepared]
        report(metaclasses=[type(cls).__name__ for cls in (detection.OnnxDetector, detection.TrtDetector)],
               prepared=[name for name, _ in base.prepared], created=base.created,
               first_keys=[namespace.keys_set[:2] for namespace in namespaces],
               methods=[[key for key in namespace.keys_set if callable(dict.__getitem__(namespace, key))]
                        for namespace in namespaces],
               super_reached=super_reached(detection.OnnxDetector))
    """),
        tmp_path,
    )

    assert findings == {
        "metaclasses": ["Meta", "Meta"],
        "prepared": ["OnnxDetector", "TrtDetector"],
        "created": [["OnnxDetector", ["BaseDetector"], "Namespace"], ["TrtDetector", ["BaseDetector"], "Namespace"]],
        "first_keys": [["__module__", "__qualname__"], ["__module__", "__qualname__"]],
        "methods": [["__init__", "initialize", "forward"], ["__init__", "initialize", "forward"]],
        "super_reached": "(None, b'm', 'cpu')",
    }


def test_base_with_mro_entries_is_resolved_as_for_a_class_statement(tmp_path):
    findings = run_child(
        BASE_IMPORTED.format(source=MRO_ENTRIES_BASE)
        + textwrap.dedent("""
        classes = (detection.OnnxDetector, detection.TrtDetector)
        report(bases=[[parent.__name__ for parent in cls.__bases__] for cls in classes],
               orig_bases=[cls.__orig_bases__ == (base.BaseDetector,) for cls in classes],
               metaclasses=[type(cls).__name__ for cls in classes],
               super_reached=super_reached(detection.OnnxDetector))
    """),
        tmp_path,
    )

    assert findings == {
        "bases": [["Real"], ["Real"]],
        "orig_bases": [True, True],
        "metaclasses": ["type", "type"],
        "super_reached": "(None, b'm', 'cpu')",
    }


# Lookups that fail with another error than AttributeError: a class statement propagates them.
LOOKUP_FAILING_BASES = {
    "__mro_entries__": """
class Alias:
    def __getattr__(self, name):
        raise LookupError(f"{name} is kept elsewhere")

BaseDetector = Alias()
""",
    "__prepare__": """
class Guarded(type):
    armed = False

    def __getattribute__(cls, name):
        if name == "__prepare__" and Guarded.armed:
            raise LookupError("__prepare__ is kept elsewhere")
        return super().__getattribute__(name)

class Meta(type, metaclass=Guarded):
    pass

class BaseDetector(metaclass=Meta):
    pass

Guarded.armed = True
""",
}


@pytest.mark.parametrize("source", LOOKUP_FAILING_BASES.values(), ids=LOOKUP_FAILING_BASES.keys())
def test_a_lookup_error_of_the_class_statement_protocol_fails_the_import_as_a_class_statement(tmp_path, source):
    findings = run_child(
        f"""
        import types
        import tessaro
        base = types.ModuleType("tessaro.base")
        exec({source!r}, vars(base))
        sys.modules["tessaro.base"] = base
        try:
            class Statement(base.BaseDetector):
                pass
        except BaseException as error:
            statement = failure(error)
        try:
            import tessaro.detection
        except BaseException as error:
            outcome = failure(error)
        report(statement=statement, outcome=outcome, registered="tessaro.detection" in sys.modules)
    """,
        tmp_path,
    )

    assert findings["outcome"] == findings["statement"]
    assert findings["outcome"][0] == "LookupError"
    assert findings["registered"] is False
