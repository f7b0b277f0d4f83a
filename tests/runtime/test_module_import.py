"""Importing either native module, each case in a fresh process: the module guard, the base class import, and
method objects that outlive a failed or spare module."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import sysconfig
from dataclasses import dataclass

import pytest

from fresh_interpreter import REPOSITORY, run_child


@dataclass(frozen=True)
class NativeModule:
    name: str
    classes: tuple[str, str]
    base_class: str

    @property
    def short_name(self) -> str:
        """The name that the module gives itself, as its guard's messages show it."""
        return self.name.rpartition(".")[2]

    @property
    def onnx_class(self) -> str:
        return self.classes[0]


DETECTION = NativeModule("tessaro.detection", ("OnnxDetector", "TrtDetector"), "BaseDetector")
SWAP = NativeModule("tessaro.swap", ("OnnxSwapper", "TrtSwapper"), "BaseSwapper")
MODULES = [pytest.param(DETECTION, id="detection"), pytest.param(SWAP, id="swap")]


# The base class import


def base_modules(module: NativeModule) -> list:
    """Sources of a `tessaro.base` that cannot give the module its base class, with the import's failure."""
    base = module.base_class
    return [
        pytest.param(
            module, "", ["ImportError", f"cannot import name {base}"], id=f"{module.short_name}-without {base}"
        ),
        pytest.param(
            module,
            "def __getattr__(name):\n"
            f"    if name == {base!r}:\n"
            "        raise LookupError('the base is kept elsewhere')\n"
            "    raise AttributeError(name)",
            ["LookupError", "the base is kept elsewhere"],
            id=f"{module.short_name}-whose attribute lookup fails",
        ),
    ]


@pytest.mark.parametrize("module, source, outcome", [*base_modules(DETECTION), *base_modules(SWAP)])
def test_base_module_that_lacks_the_base_class_fails_the_import(tmp_path, module, source, outcome):
    findings = run_child(
        f"""
        import types
        import tessaro
        base = types.ModuleType("tessaro.base")
        exec({source!r}, vars(base))
        sys.modules["tessaro.base"] = base
        try:
            import {module.name}
        except BaseException as error:
            outcome = failure(error)
        report(outcome=outcome, registered={module.name!r} in sys.modules,
               bound=hasattr(tessaro, {module.short_name!r}))
    """,
        tmp_path,
    )

    assert findings == {"outcome": outcome, "registered": False, "bound": False}


# Re-import and re-initialisation


@pytest.mark.parametrize("module", MODULES)
def test_reimport_gives_the_same_module_also_after_removal_from_sys_modules(tmp_path, module):
    findings = run_child(
        f"""
        import importlib
        import tessaro
        import {module.name} as first
        classes = [getattr(first, name) for name in {module.classes!r}]
        again = importlib.import_module({module.name!r})
        del sys.modules[{module.name!r}]
        after_removal = importlib.import_module({module.name!r})
        reloaded = importlib.reload(first)
        report(again=again is first, after_removal=after_removal is first,
               registered=sys.modules[{module.name!r}] is first, bound=tessaro.{module.short_name} is first,
               reloaded=reloaded is first,
               same_classes=[getattr(first, name) for name in {module.classes!r}] == classes)
    """,
        tmp_path,
    )

    assert findings == {
        "again": True,
        "after_removal": True,
        "registered": True,
        "bound": True,
        "reloaded": True,
        "same_classes": True,
    }


# The constructor of an ONNX Runtime class, called without a model: its body runs to its own assertion.
CONSTRUCTED_WITHOUT_MODEL = ["AssertionError", "model_bytes must be provided if model_path is not specified"]


@pytest.mark.parametrize("module", MODULES)
def test_second_module_object_cannot_be_initialised_and_dropping_it_leaves_the_first_working(tmp_path, module):
    findings = run_child(
        f"""
        import gc
        import importlib
        import importlib.util
        spec = importlib.util.find_spec({module.name!r})
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except BaseException as error:
            outcome = failure(error)
        second_globals = [name for name in vars(second) if not name.startswith("__")]
        del second
        gc.collect()
        try:
            first.{module.onnx_class}(None, None, "cpu")
        except BaseException as error:
            constructed = failure(error)
        report(outcome=outcome, registered=sys.modules[{module.name!r}] is first,
               imported=importlib.import_module({module.name!r}) is first, second_globals=second_globals,
               constructed=constructed)
    """,
        tmp_path,
    )

    assert findings == {
        "outcome": [
            "RuntimeError",
            f"Module '{module.short_name}' has already been imported. Re-initialisation is not supported.",
        ],
        "registered": True,
        "imported": True,
        "second_globals": [],
        "constructed": CONSTRUCTED_WITHOUT_MODEL,
    }


@pytest.mark.parametrize("module", MODULES)
def test_a_spare_module_object_dropped_while_the_module_lives_leaves_it_working(tmp_path, module):
    findings = run_child(
        f"""
        import gc
        import importlib
        import importlib.util
        spare = importlib.util.module_from_spec(importlib.util.find_spec({module.name!r}))
        module = importlib.import_module({module.name!r})
        distinct = spare is not module
        del spare
        gc.collect()
        try:
            module.{module.onnx_class}(None, None, "cpu")
        except BaseException as error:
            constructed = failure(error)
        report(distinct=distinct, constructed=constructed)
    """,
        tmp_path,
    )

    assert findings == {"distinct": True, "constructed": CONSTRUCTED_WITHOUT_MODEL}


def base_refusing_the_tensorrt_class(module: NativeModule) -> str:
    """A `tessaro.base` whose base class keeps each subclass it gets and refuses the TensorRT one."""
    return f"""
survivors = []

class {module.base_class}:
    def __init__(self, model_path, model_bytes, device):
        self.model_path, self.model_bytes, self.device, self.device_id = model_path, model_bytes, device, "0"

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.__name__.startswith("Trt"):
            raise LookupError(f"{{cls.__name__}} is refused")
        survivors.append(cls)
"""


@pytest.mark.parametrize("module", MODULES)
def test_a_class_that_outlives_its_failed_import_keeps_working(tmp_path, module):
    findings = run_child(
        f"""
        import gc
        import types
        import tessaro
        base = types.ModuleType("tessaro.base")
        exec({base_refusing_the_tensorrt_class(module)!r}, vars(base))
        sys.modules["tessaro.base"] = base
        try:
            import {module.name}
        except BaseException as error:
            outcome = failure(error)
        gc.collect()
        [survivor] = base.survivors
        try:
            survivor(None, None, "cpu")
        except BaseException as error:
            constructed = failure(error)
        report(outcome=outcome, survivor=survivor.__qualname__, registered={module.name!r} in sys.modules,
               constructed=constructed, initialize=repr(survivor.initialize).split(" at ")[0])
    """,
        tmp_path,
    )

    assert findings == {
        "outcome": ["LookupError", f"{module.classes[1]} is refused"],
        "survivor": module.onnx_class,
        "registered": False,
        "constructed": CONSTRUCTED_WITHOUT_MODEL,
        "initialize": f"<function {module.onnx_class}.initialize",
    }


@pytest.mark.parametrize("module", MODULES)
def test_the_module_is_never_given_to_an_import_under_another_name(tmp_path, module):
    findings = run_child(
        f"""
        import importlib
        import os
        import {module.name} as module
        sys.path.insert(0, os.path.dirname(module.__file__))
        outcome = name = None
        try:
            import {module.short_name}
        except BaseException as error:
            outcome = failure(error)
            name = error.name
        reloaded = importlib.reload(module)
        report(outcome=outcome, error_name=name, spec_name=module.__spec__.name,
               other_registered={module.short_name!r} in sys.modules, reloaded=reloaded is module,
               reloaded_name=reloaded.__name__, registered=sys.modules[{module.name!r}] is module)
    """,
        tmp_path,
    )

    assert findings == {
        "outcome": [
            "ImportError",
            f"cannot import '{module.short_name}': this extension module is already "
            f"initialised as '{module.name}', and can be loaded only once per process",
        ],
        "error_name": module.short_name,
        "spec_name": module.name,
        "other_registered": False,
        "reloaded": True,
        "reloaded_name": module.name,
        "registered": True,
    }


@pytest.mark.parametrize("module", MODULES)
def test_reimports_leave_no_memory_behind(tmp_path, module):
    findings = run_child(
        f"""
        import gc
        import importlib
        import tracemalloc
        import {module.name}

        def reimport(times):
            for _ in range(times):
                del sys.modules[{module.name!r}]
                importlib.import_module({module.name!r})

        # Traced blocks, not sys.getallocatedblocks(): they are counted whichever allocator Python uses.
        reimport(100)
        tracemalloc.start()
        reimport(100)
        gc.collect()
        before = len(tracemalloc.take_snapshot().traces)
        reimport(2000)
        gc.collect()
        report(blocks_per_reimport=(len(tracemalloc.take_snapshot().traces) - before) / 2000)
    """,
        tmp_path,
    )

    # Caches of the import system grow by a few hundred blocks at most; a leak leaves one block or more per re-import.
    assert findings["blocks_per_reimport"] < 0.5


# A runtime finalised and initialised again in one process (embedding)

EMBEDDING_PROGRAM = r"""
#include <Python.h>

/* Runs the code given in two runtimes, one after the other, in one process. */
int main(int argc, char **argv) {
    if (argc != 2) {
        return 3;
    }
    for (int round = 0; round < 2; ++round) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[1]) != 0) {
            return 1;
        }
        if (Py_FinalizeEx() < 0) {
            return 2;
        }
    }
    return 0;
}
"""


def embedding_build_command(source, program) -> list[str]:
    """The compiler command that builds `source` into `program`, embedding the Python running the tests."""
    compiler = (sysconfig.get_config_var("CC") or "cc").split()
    if shutil.which(compiler[0]) is None:
        pytest.skip(f"no C compiler ({compiler[0]}) to build an embedding program with")
    config = sysconfig.get_config_var
    include = sysconfig.get_paths()["include"]
    if config("Py_ENABLE_SHARED"):
        libdir = config("LIBDIR")
        link = [f"-L{libdir}", f"-lpython{config('LDVERSION')}", f"-Wl,-rpath,{libdir}"]
    else:
        # A static libpython: the program must export its symbols to the extension modules it loads.
        link = [f"{config('LIBPL')}/{config('LIBRARY')}", *config("LINKFORSHARED").split()]
    link += [*(config("LIBS") or "").split(), *(config("SYSLIBS") or "").split()]
    return [*compiler, f"-I{include}", str(source), "-o", str(program), *link]


@pytest.mark.parametrize("module", MODULES)
def test_a_reinitialised_runtime_is_refused_the_module_of_the_finalised_one(tmp_path, module):
    source, program = tmp_path / "embed.c", tmp_path / "embed"
    source.write_text(EMBEDDING_PROGRAM)
    subprocess.run(embedding_build_command(source, program), check=True, capture_output=True)
    paths = [sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"], str(REPOSITORY / "testing")]
    code = f"""
import json, sys
sys.path[:0] = {paths!r}
import gpu_libraries
gpu_libraries.use_standins_where_needed()
try:
    import {module.name} as module
    outcome = ["imported", module.cp is not None and module.{module.onnx_class} is not None]
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
print("REPORT " + json.dumps(outcome), flush=True)
"""
    # The program is no virtual environment's interpreter: it finds the standard library at the base installation.
    environment = dict(os.environ, PYTHONHOME=sys.base_prefix)
    environment.pop("PYTHONPATH", None)
    result = subprocess.run(
        [str(program), code], cwd=tmp_path, capture_output=True, text=True, check=False, env=environment
    )
    assert result.returncode == 0, result.stderr
    rounds = [
        json.loads(line.removeprefix("REPORT ")) for line in result.stdout.splitlines() if line.startswith("REPORT ")
    ]
    assert rounds == [
        ["imported", True],
        [
            "ImportError",
            "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        ],
    ]
