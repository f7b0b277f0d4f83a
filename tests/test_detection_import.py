"""Importing tessaro.detection, each case in a fresh process: failures, retries, re-imports, class creation."""

from __future__ import annotations

import importlib.util
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parent.parent

# Each child picks its GPU libraries as the test session does, then reports its findings as JSON.
CHILD_PRELUDE = f"""
import json, sys
sys.path.insert(0, {str(REPOSITORY / "testing")!r})
sys.path.append({str(REPOSITORY / "python")!r})
import gpu_libraries
gpu_libraries.use_standins_where_needed()

def report(**findings):
    print("REPORT " + json.dumps(findings))

def failure(error):
    return [type(error).__name__, str(error)]
"""


def run_child(body: str, cwd: Path):
    """Runs `body` in a new interpreter outside the repository, so that the installed package is imported."""
    result = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)], cwd=cwd,
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    reports = [line.removeprefix("REPORT ") for line in result.stdout.splitlines() if line.startswith("REPORT ")]
    assert len(reports) == 1, result.stdout
    return json.loads(reports[0])


# Failed imports

# The modules the import brings in, in its order; a failure at one must leave the later ones unimported.
IMPORT_ORDER = ["cupy", "onnxruntime", "lumigrid", "tensorrt", "tessaro.base"]


@pytest.mark.parametrize("missing", IMPORT_ORDER)
def test_missing_dependency_fails_the_import_and_stops_it(tmp_path, missing):
    findings = run_child(f"""
        import tessaro
        later = {IMPORT_ORDER[IMPORT_ORDER.index(missing) + 1:]!r}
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
    """, tmp_path)

    assert findings == {
        "outcome": ["ModuleNotFoundError", f"import of {missing} halted; None in sys.modules"],
        "registered": False,
        "bound": False,
        "imported_later": [],
    }


BASE_MODULES = {
    "without BaseDetector": ("", ["ImportError", "cannot import name BaseDetector"]),
    "whose attribute lookup fails": (
        "def __getattr__(name):\n"
        "    if name == 'BaseDetector':\n"
        "        raise LookupError('the detector base is kept elsewhere')\n"
        "    raise AttributeError(name)",
        ["LookupError", "the detector base is kept elsewhere"],
    ),
}


@pytest.mark.parametrize("source, outcome", BASE_MODULES.values(), ids=BASE_MODULES.keys())
def test_base_module_that_lacks_the_base_class_fails_the_import(tmp_path, source, outcome):
    findings = run_child(f"""
        import types
        import tessaro
        base = types.ModuleType("tessaro.base")
        exec({source!r}, vars(base))
        sys.modules["tessaro.base"] = base
        try:
            import tessaro.detection
        except BaseException as error:
            outcome = failure(error)
        report(outcome=outcome, registered="tessaro.detection" in sys.modules, bound=hasattr(tessaro, "detection"))
    """, tmp_path)

    assert findings == {"outcome": outcome, "registered": False, "bound": False}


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
    findings = run_child(f"""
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
    """, tmp_path)

    assert findings == {"first": error, "registered": True, "base": True, "classes": ["OnnxDetector", "TrtDetector"],
                        "last_global": "__test__"}


def test_module_loaded_outside_its_package_fails_at_the_relative_import(tmp_path):
    findings = run_child("""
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
    """, tmp_path)

    assert findings == {
        "outcome": ["ImportError", "attempted relative import with no known parent package"],
        "then_imported_as": "tessaro.detection",
    }


# Re-import, re-initialisation and other interpreters


def test_reimport_gives_the_same_module_also_after_removal_from_sys_modules(tmp_path):
    findings = run_child("""
        import importlib
        import tessaro
        import tessaro.detection as first
        classes = [first.OnnxDetector, first.TrtDetector]
        again = importlib.import_module("tessaro.detection")
        del sys.modules["tessaro.detection"]
        after_removal = importlib.import_module("tessaro.detection")
        reloaded = importlib.reload(first)
        report(again=again is first, after_removal=after_removal is first,
               registered=sys.modules["tessaro.detection"] is first, bound=tessaro.detection is first,
               reloaded=reloaded is first, same_classes=[first.OnnxDetector, first.TrtDetector] == classes)
    """, tmp_path)

    assert findings == {"again": True, "after_removal": True, "registered": True, "bound": True, "reloaded": True,
                        "same_classes": True}


def test_second_module_object_cannot_be_initialised(tmp_path):
    findings = run_child("""
        import importlib.util
        spec = importlib.util.find_spec("tessaro.detection")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except BaseException as error:
            outcome = failure(error)
        report(distinct=first is not second, outcome=outcome,
               imported=importlib.import_module("tessaro.detection") is first,
               second_globals=[name for name in vars(second) if not name.startswith("__")])
    """, tmp_path)

    assert findings == {
        "distinct": True,
        "outcome": ["RuntimeError",
                    "Module 'detection' has already been imported. Re-initialisation is not supported."],
        "imported": True,
        "second_globals": [],
    }


def _subinterpreters_available() -> bool:
    return any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters"))


@pytest.mark.skipif(not _subinterpreters_available(), reason="this Python offers no way to start a subinterpreter")
def test_second_interpreter_cannot_load_the_module(tmp_path):
    # The subinterpreter makes the report: it shares the process's standard output.
    findings = run_child("""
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
    """, tmp_path)

    assert findings == [
        "ImportError", "Interpreter change detected - this module can only be loaded into one interpreter per process."]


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
    findings = run_child(BASE_IMPORTED.format(source=METACLASS_BASE) + textwrap.dedent("""
        namespaces = [namespace for _, namespace in base.prepared]
        report(metaclasses=[type(cls).__name__ for cls in (detection.OnnxDetector, detection.TrtDetector)],
               prepared=[name for name, _ in base.prepared], created=base.created,
               first_keys=[namespace.keys_set[:2] for namespace in namespaces],
               methods=[[key for key in namespace.keys_set if callable(dict.__getitem__(namespace, key))]
                        for namespace in namespaces],
               super_reached=super_reached(detection.OnnxDetector))
    """), tmp_path)

    assert findings == {
        "metaclasses": ["Meta", "Meta"],
        "prepared": ["OnnxDetector", "TrtDetector"],
        "created": [["OnnxDetector", ["BaseDetector"], "Namespace"], ["TrtDetector", ["BaseDetector"], "Namespace"]],
        "first_keys": [["__module__", "__qualname__"], ["__module__", "__qualname__"]],
        "methods": [["__init__", "initialize", "forward"], ["__init__", "initialize", "forward"]],
        "super_reached": "(None, b'm', 'cpu')",
    }


def test_base_with_mro_entries_is_resolved_as_for_a_class_statement(tmp_path):
    findings = run_child(BASE_IMPORTED.format(source=MRO_ENTRIES_BASE) + textwrap.dedent("""
        classes = (detection.OnnxDetector, detection.TrtDetector)
        report(bases=[[parent.__name__ for parent in cls.__bases__] for cls in classes],
               orig_bases=[cls.__orig_bases__ == (base.BaseDetector,) for cls in classes],
               metaclasses=[type(cls).__name__ for cls in classes],
               super_reached=super_reached(detection.OnnxDetector))
    """), tmp_path)

    assert findings == {
        "bases": [["Real"], ["Real"]],
        "orig_bases": [True, True],
        "metaclasses": ["type", "type"],
        "super_reached": "(None, b'm', 'cpu')",
    }
