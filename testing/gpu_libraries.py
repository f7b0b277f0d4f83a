"""Chooses, for each GPU library, the real one where it can run and its CPU stand-in elsewhere."""

import contextlib
import importlib
import sys
import warnings
from pathlib import Path

STANDINS = Path(__file__).resolve().parent / "standins"


def use_standins_where_needed() -> list[str]:
    """Puts the stand-ins first on ``sys.path`` for the libraries that cannot run here; returns their names.

    CuPy is real only if it imports and sees a CUDA device; TensorRT only if it imports and CuPy is
    real. Calling this again changes nothing and returns the same names.
    """
    cupy_runs = _runs("cupy", lambda cupy: cupy.cuda.runtime.getDeviceCount() > 0)
    tensorrt_runs = cupy_runs and _runs("tensorrt")
    replaced = [name for name, runs in (("cupy", cupy_runs), ("tensorrt", tensorrt_runs)) if not runs]
    if replaced:
        _put_standins_first()
        for name in replaced:
            _forget_real_module(name)
    return replaced


def _runs(name: str, works=lambda module: True) -> bool:
    loaded = sys.modules.get(name)
    if loaded is not None and _is_standin(loaded):
        return False
    try:
        # A warning the library gives on import is shown, never taken for a failure to import.
        with _standins_hidden(), warnings.catch_warnings():
            warnings.simplefilter("default")
            module = importlib.import_module(name)
        return bool(works(module))
    except Exception:
        # A library that is missing or broken, or that cannot reach a GPU, is as good as absent.
        return False


def _is_standin(module) -> bool:
    origin = getattr(module, "__file__", None)
    return origin is not None and Path(origin).resolve().is_relative_to(STANDINS)


@contextlib.contextmanager
def _standins_hidden():
    """Keeps the probe from finding a stand-in in place of the real library."""
    saved = list(sys.path)
    sys.path[:] = [entry for entry in sys.path if not _names_standins(entry)]
    try:
        yield
    finally:
        sys.path[:] = saved


def _names_standins(entry: str) -> bool:
    return Path(entry or ".").resolve() == STANDINS


def _put_standins_first() -> None:
    sys.path[:] = [str(STANDINS)] + [entry for entry in sys.path if not _names_standins(entry)]
    importlib.invalidate_caches()


def _forget_real_module(name: str) -> None:
    """Drops an imported real library and its submodules, so that the next import finds the stand-in."""
    for module_name in [n for n in sys.modules if n == name or n.startswith(name + ".")]:
        if not _is_standin(sys.modules[module_name]):
            del sys.modules[module_name]
