"""Importing tessaro.swap: without TensorRT, without BaseSwapper, again and over again, each in a fresh process."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent

# Each child picks its GPU libraries as the test session does, then reports its findings as JSON.
CHILD_PRELUDE = f"""
import json, sys
sys.path.insert(0, {str(REPOSITORY / "testing")!r})
sys.path.insert(1, {str(REPOSITORY / "tests")!r})
sys.path.append({str(REPOSITORY / "python")!r})
import gpu_libraries
gpu_libraries.use_standins_where_needed()

def report(**findings):
    print("REPORT " + json.dumps(findings))

def failure(error):
    return [type(error).__name__, str(error)]
"""


def run_child(body: str, cwd: Path) -> dict:
    """Runs `body` in a new interpreter outside the repository, so that the installed package is imported."""
    result = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)], cwd=cwd,
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    reports = [line.removeprefix("REPORT ") for line in result.stdout.splitlines() if line.startswith("REPORT ")]
    assert len(reports) == 1, result.stdout
    return json.loads(reports[0])


def test_without_tensorrt_the_module_imports_and_the_onnx_swapper_works(tmp_path):
    findings = run_child("""
        import importlib.abc

        class NoTensorRT(importlib.abc.MetaPathFinder):
            # Refuses TensorRT as an uninstalled package would, and notes every attempt to import it.
            attempts = []

            def find_spec(self, name, path=None, target=None):
                if name == "tensorrt" or name.startswith("tensorrt."):
                    self.attempts.append(name)
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        for name in [name for name in sys.modules if name == "tensorrt" or name.startswith("tensorrt.")]:
            del sys.modules[name]
        sys.meta_path.insert(0, NoTensorRT())

        import cupy as cp
        import numpy as np
        from models import swapper_model
        import tessaro.swap
        swapper = tessaro.swap.OnnxSwapper(model_bytes=swapper_model(), device="cpu")
        faces = [cp.asarray(np.full((128, 128, 3), 10 * index, np.uint8)) for index in range(3)]
        swapped = swapper.batch_get(faces, cp.asarray(np.full(512, 0.4, np.float32)))
        report(attempts=NoTensorRT.attempts, globals=[name for name in vars(tessaro.swap) if not name.startswith("__")],
               blue=[int(image[0, 0, 0]) for image in swapped], red=[int(image[0, 0, 2]) for image in swapped])
    """, tmp_path)

    assert findings == {
        "attempts": [],
        "globals": ["os", "cp", "onnxruntime", "px", "BaseSwapper", "OnnxSwapper", "TrtSwapper"],
        "blue": [0, 10, 20],
        "red": [102, 102, 102],
    }


def test_base_module_without_base_swapper_fails_the_import(tmp_path):
    findings = run_child("""
        import types
        import tessaro
        sys.modules["tessaro.base"] = types.ModuleType("tessaro.base")
        try:
            import tessaro.swap
        except BaseException as error:
            outcome = failure(error)
        report(outcome=outcome, registered="tessaro.swap" in sys.modules, bound=hasattr(tessaro, "swap"))
    """, tmp_path)

    assert findings == {"outcome": ["ImportError", "cannot import name BaseSwapper"], "registered": False,
                        "bound": False}


def test_reimport_gives_the_same_module_also_after_removal_from_sys_modules(tmp_path):
    findings = run_child("""
        import importlib
        import tessaro
        import tessaro.swap as first
        classes = (first.OnnxSwapper, first.TrtSwapper)
        again = importlib.import_module("tessaro.swap")
        del sys.modules["tessaro.swap"]
        after_removal = importlib.import_module("tessaro.swap")
        reloaded = importlib.reload(first)
        report(again=again is first, after_removal=after_removal is first,
               registered=sys.modules["tessaro.swap"] is first, bound=tessaro.swap is first,
               reloaded=reloaded is first, same_classes=(first.OnnxSwapper, first.TrtSwapper) == classes)
    """, tmp_path)

    assert findings == {"again": True, "after_removal": True, "registered": True, "bound": True, "reloaded": True,
                        "same_classes": True}


def test_second_module_object_cannot_be_initialised(tmp_path):
    findings = run_child("""
        import importlib
        import importlib.util
        spec = importlib.util.find_spec("tessaro.swap")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except BaseException as error:
            outcome = failure(error)
        report(distinct=first is not second, outcome=outcome, registered=sys.modules["tessaro.swap"] is first,
               imported=importlib.import_module("tessaro.swap") is first,
               second_globals=[name for name in vars(second) if not name.startswith("__")])
    """, tmp_path)

    assert findings == {
        "distinct": True,
        "outcome": ["RuntimeError", "Module 'swap' has already been imported. Re-initialisation is not supported."],
        "registered": True,
        "imported": True,
        "second_globals": [],
    }
