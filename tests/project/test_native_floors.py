"""The native sources stand on three floors: the runtime, the engines on it, the two modules on top. A file includes
only files of its own floor or of the floors below, and neither module includes the other."""

from __future__ import annotations

import re

import pytest

from repository import REPOSITORY

SOURCES = REPOSITORY / "src" / "tessaro_source"
FLOORS = {"runtime": 0, "engines": 1, "detection": 2, "swap": 2}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def project_includes() -> list[tuple[str, str]]:
    """(including file, included file) for every project include, both as paths below the source root."""
    return [
        (str(path.relative_to(SOURCES)), included)
        for path in sorted(SOURCES.rglob("*"))
        if path.suffix in {".h", ".cpp"}
        for included in INCLUDE.findall(path.read_text())
    ]


def folder(path: str) -> str:
    return path.split("/", 1)[0]


def allowed(source: str, included: str) -> bool:
    source_floor, included_floor = FLOORS[folder(source)], FLOORS[folder(included)]
    if included_floor == source_floor:
        return folder(source) == folder(included)
    return included_floor < source_floor


def test_every_source_is_on_a_floor():
    folders = {folder(str(path.relative_to(SOURCES))) for path in SOURCES.rglob("*") if path.is_file()}
    assert folders == set(FLOORS)


def test_includes_name_existing_files_from_the_source_root():
    assert [(source, included) for source, included in project_includes() if not (SOURCES / included).is_file()] == []


@pytest.mark.parametrize(
    "source, included",
    [
        pytest.param("engines/trt_engine.cpp", "detection/anchors.h", id="climbs a floor"),
        pytest.param("detection/anchors.cpp", "swap/batching.h", id="crosses to the other module"),
    ],
)
def test_an_include_that_breaks_the_floors_is_found(source, included):
    assert not allowed(source, included)


def test_no_include_climbs_a_floor_or_crosses_to_the_other_module():
    assert [(source, included) for source, included in project_includes() if not allowed(source, included)] == []
