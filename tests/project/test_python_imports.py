"""The Python packages stand on floors too: what each may import of the project and of the extras' packages,
read from every import statement of python/, those inside functions included."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

from repository import REPOSITORY

PYTHON = REPOSITORY / "python"

# What each part may import of the project besides itself. The command sits on top; the library below it never
# imports the command, and the face pipeline never the modules, so that either back end serves it.
ALLOWED = {
    "lumigrid": set(),
    "tessaro": set(),
    "tessaro.base": set(),
    "tessaro.engine_cache": {"tessaro.base"},
    "tessaro.media": set(),
    "tessaro.hub": set(),
    "tessaro.model_kinds": set(),
    "tessaro.faces": {"lumigrid", "tessaro.base"},
    "tessaro.backends": {"tessaro.engine_cache", "tessaro.detection", "tessaro.swap"},
    "tessaro.distributed": {
        "tessaro.backends",
        "tessaro.hub",
        "tessaro.detection",
        "tessaro.engine_cache",
        "tessaro.faces",
        "tessaro.media",
        "tessaro.swap",
    },
    "tessaro.cli": {
        "tessaro.backends",
        "tessaro.base",
        "tessaro.hub",
        "tessaro.model_kinds",
        "tessaro.detection",
        "tessaro.distributed",
        "tessaro.engine_cache",
        "tessaro.faces",
        "tessaro.media",
        "tessaro.swap",
    },
    "tessaro.__main__": {"tessaro.cli"},
}
# The packages of the extras, and the only parts that may import them: Ray for the cluster run alone, PyAV for the
# media floor, Pillow there and for the command's drawings, tqdm for the command's progress, huggingface_hub
# for models named on the hub.
EXTRAS_HOMES = {
    "ray": {"tessaro.distributed"},
    "av": {"tessaro.media"},
    "PIL": {"tessaro.media", "tessaro.cli"},
    "tqdm": {"tessaro.cli"},
    "huggingface_hub": {"tessaro.hub"},
}


def module_name(path: Path) -> str:
    parts = list(path.relative_to(PYTHON).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


MODULES = {module_name(path): path for path in sorted(PYTHON.rglob("*.py"))}


def part(name: str) -> str:
    """The part of the project a module belongs to (``tessaro.faces`` for ``tessaro.faces._paste``), or the
    top-level package of a module from outside it."""
    parts = name.split(".")
    return ".".join(parts[:2]) if parts[0] == "tessaro" else parts[0]


def imported_names(name: str, path: Path) -> set[str]:
    """The modules that the module `name` imports, as absolute names; for ``from P import x``, ``P.x`` where that
    is a module of the project (or one of its extension modules)."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    names = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join([*anchor, *([base] if base else [])])
            for alias in node.names:
                candidate = f"{base}.{alias.name}"
                known = candidate in MODULES or candidate in {"tessaro.detection", "tessaro.swap"}
                names.add(candidate if known else base)
    return names


def project_imports() -> list[tuple[str, str]]:
    """(importing module, imported module) for every import of python/."""
    return [(name, imported) for name, path in MODULES.items() for imported in sorted(imported_names(name, path))]


def refusal(importer: str, imported: str) -> str | None:
    """Why `importer` may not import `imported`, or None where it may."""
    home, target = part(importer), part(imported)
    if target in EXTRAS_HOMES and home not in EXTRAS_HOMES[target]:
        return f"{target} belongs to {', '.join(sorted(EXTRAS_HOMES[target]))}"
    if target not in ALLOWED and target not in {"tessaro.detection", "tessaro.swap"}:
        return None
    if target == home:
        return None
    if target not in ALLOWED[home]:
        return f"{home} may not import {target}"
    private = [piece for piece in imported.split(".") if piece.startswith("_") and not piece.startswith("__")]
    if private:
        return f"{imported} is private to {target}"
    return None


def test_every_module_is_in_a_part_with_rules():
    assert {part(name) for name in MODULES} == set(ALLOWED)


@pytest.mark.parametrize(
    "importer, imported",
    [
        pytest.param("tessaro.media.video", "tessaro.cli.errors", id="the library imports the command"),
        pytest.param("tessaro.faces._swapper", "tessaro.detection", id="the pipeline imports a module"),
        pytest.param("tessaro.cli.cluster", "tessaro.distributed._video", id="the command imports a private"),
        pytest.param("tessaro.cli.cluster", "ray", id="Ray outside the cluster run"),
        pytest.param("tessaro.faces._finding", "av", id="PyAV in the pipeline"),
        pytest.param("lumigrid._warp", "tessaro.base", id="lumigrid imports tessaro"),
    ],
)
def test_an_import_that_breaks_the_rules_is_found(importer, imported):
    assert refusal(importer, imported) is not None


def test_relative_imports_and_imports_inside_functions_are_read():
    imports = imported_names("tessaro.cli.command", MODULES["tessaro.cli.command"])
    assert {"tessaro.cli.arguments", "tessaro.cli.cluster", "tessaro.media.errors"} <= imports


def test_every_import_keeps_the_rules():
    broken = [
        (importer, imported, refusal(importer, imported))
        for importer, imported in project_imports()
        if refusal(importer, imported) is not None
    ]
    assert broken == []
