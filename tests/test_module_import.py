"""Importing either native module, each case in a fresh process: the module guard and the base class import."""

from __future__ import annotations

from dataclasses import dataclass

import pytest

from fresh_interpreter import run_child


@dataclass(frozen=True)
class NativeModule:
    name: str
    classes: tuple[str, str]
    base_class: str

    @property
    def short_name(self) -> str:
        """The name that the module gives itself, as its guard's messages show it."""
        return self.name.rpartition(".")[2]


DETECTION = NativeModule("tessaro.detection", ("OnnxDetector", "TrtDetector"), "BaseDetector")
SWAP = NativeModule("tessaro.swap", ("OnnxSwapper", "TrtSwapper"), "BaseSwapper")
MODULES = [pytest.param(DETECTION, id="detection"), pytest.param(SWAP, id="swap")]


# The base class import


def base_modules(module: NativeModule) -> list:
    """Sources of a `tessaro.base` that cannot give the module its base class, with the import's failure."""
    base = module.base_class
    return [
        pytest.param(module, "", ["ImportError", f"cannot import name {base}"],
                     id=f"{module.short_name}-without {base}"),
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
    findings = run_child(f"""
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
    """, tmp_path)

    assert findings == {"outcome": outcome, "registered": False, "bound": False}


# Re-import and re-initialisation


@pytest.mark.parametrize("module", MODULES)
def test_reimport_gives_the_same_module_also_after_removal_from_sys_modules(tmp_path, module):
    findings = run_child(f"""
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
    """, tmp_path)

    assert findings == {"again": True, "after_removal": True, "registered": True, "bound": True, "reloaded": True,
                        "same_classes": True}


@pytest.mark.parametrize("module", MODULES)
def test_second_module_object_cannot_be_initialised(tmp_path, module):
    findings = run_child(f"""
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
        report(distinct=first is not second, outcome=outcome, registered=sys.modules[{module.name!r}] is first,
               imported=importlib.import_module({module.name!r}) is first,
               second_globals=[name for name in vars(second) if not name.startswith("__")])
    """, tmp_path)

    assert findings == {
        "distinct": True,
        "outcome": ["RuntimeError",
                    f"Module '{module.short_name}' has already been imported. Re-initialisation is not supported."],
        "registered": True,
        "imported": True,
        "second_globals": [],
    }
