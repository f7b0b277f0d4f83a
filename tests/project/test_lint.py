"""tools/lint.sh checks the Python's format and lints it with the repository's ruff settings, and fails on what
it finds; CI runs it, with the C++ formatting check, before the suite."""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from repository import REPOSITORY

PINNED = re.search(r"^version=(\S+)$", (REPOSITORY / "tools" / "lint.sh").read_text(), re.M).group(1)
RUFF = REPOSITORY / ".venv" / "bin" / "ruff"

UNSORTED = "import sys\nimport os\n\nprint(os.sep, sys.argv)\n"
SORTED = "import os\nimport sys\n\nprint(os.sep, sys.argv)\n"
# Code that lints clean but is not in ruff's format.
UNFORMATTED = "import os\n\nprint( os.sep )\n"
FORMATTED = "import os\n\nprint(os.sep)\n"
# A mutable default, which ruff finds but cannot fix.
MUTABLE_DEFAULT = "def add(item, items=[]):\n    items.append(item)\n    return items\n"


def installed_ruff() -> str:
    try:
        return subprocess.run([RUFF, "--version"], capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


@pytest.fixture
def checkout(tmp_path) -> Path:
    """A checkout with the repository's lint settings and script, sharing the repository's .venv and its ruff."""
    if installed_ruff() != f"ruff {PINNED}":
        pytest.skip(f"ruff {PINNED} is not in .venv: tools/lint.sh installs it")
    (tmp_path / "tools").mkdir()
    for name in ("lint.sh", "pinned_tool.sh", "find_python.sh"):
        shutil.copy(REPOSITORY / "tools" / name, tmp_path / "tools" / name)
    shutil.copy(REPOSITORY / "pyproject.toml", tmp_path / "pyproject.toml")
    (tmp_path / ".venv").symlink_to(REPOSITORY / ".venv")
    return tmp_path


def lint(checkout: Path, *options: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        ["bash", str(checkout / "tools" / "lint.sh"), *options],
        capture_output=True,
        text=True,
        check=False,
        cwd=checkout,
    )


def test_clean_code_passes(checkout):
    (checkout / "clean.py").write_text(SORTED)

    result = lint(checkout)

    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "source, rule",
    [
        pytest.param(UNSORTED, "I001", id="unsorted imports"),
        pytest.param(MUTABLE_DEFAULT, "B006", id="mutable default"),
    ],
)
def test_a_finding_fails_the_check_with_its_file_and_rule_and_changes_nothing(checkout, source, rule):
    (checkout / "module.py").write_text(source)

    result = lint(checkout)

    assert result.returncode == 1
    assert f"{rule} " in result.stdout and "module.py" in result.stdout
    assert (checkout / "module.py").read_text() == source


def test_code_out_of_format_fails_the_check_unchanged_and_fix_formats_it(checkout):
    (checkout / "module.py").write_text(UNFORMATTED)

    result = lint(checkout)

    assert result.returncode == 1
    assert "File would be reformatted" in result.stdout and "module.py" in result.stdout
    assert (checkout / "module.py").read_text() == UNFORMATTED

    assert lint(checkout, "--fix").returncode == 0
    assert (checkout / "module.py").read_text() == FORMATTED


def test_fix_applies_what_ruff_can_fix_and_fails_on_what_is_left(checkout):
    (checkout / "fixable.py").write_text(UNSORTED)
    (checkout / "unfixable.py").write_text(MUTABLE_DEFAULT)

    result = lint(checkout, "--fix")

    assert result.returncode == 1
    assert (checkout / "fixable.py").read_text() == SORTED
    assert "B006 " in result.stdout and "I001" not in result.stdout

    (checkout / "unfixable.py").unlink()
    assert lint(checkout).returncode == 0


def test_an_unknown_option_is_refused(checkout):
    result = lint(checkout, "--check")

    assert (result.returncode, result.stderr) == (2, "usage: tools/lint.sh [--fix]\n")


def test_ci_checks_the_formatting_lints_and_type_checks_before_the_suite():
    commands = [line for line in (REPOSITORY / ".ci" / "run").read_text().splitlines() if line.startswith("bash ")]

    assert commands[:4] == [
        "bash tools/format.sh --check",
        "bash tools/lint.sh",
        "bash tools/typecheck.sh",
        "bash tools/test.sh",
    ]
