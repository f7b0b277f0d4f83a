"""tools/find_python.sh: the set-up scripts take CPython 3.12 where there is one, else 3.13 or 3.11, and say so."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

from repository import REPOSITORY

BASH = shutil.which("bash")
FALLBACK = "tessaro prefers CPython 3.12 and found none: using CPython {version} ({path})"
NONE_FOUND = (
    "tessaro needs CPython 3.12 (or 3.11 or 3.13): none is on PATH as python3.12, python3.13 or "
    "python3.11, nor installed with pyenv"
)


class Machine:
    """A PATH and a pyenv of the test's making, with interpreters that answer as the versions they claim."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self.bin = root / "bin"
        self.bin.mkdir()
        self.pyenv_root = root / "pyenv"
        # The scripts need dirname, and nothing else from the system's PATH.
        (self.bin / "dirname").symlink_to(shutil.which("dirname"))

    def interpreter(self, path: Path, answer: str) -> str:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"#!/bin/sh\n{answer}\n")
        path.chmod(0o755)
        return str(path)

    def on_path(self, name: str, version: str = "", *, answer: str | None = None) -> str:
        """`name` on PATH, a CPython of `version` ("3.13"), or a program that gives `answer`'s output."""
        return self.interpreter(self.bin / name, answer or f"echo cpython {version.replace('.', ' ')}")

    def with_pyenv(self, version: str) -> str:
        """A pyenv installation of `version` ("3.12.1")."""
        pyenv = self.bin / "pyenv"
        if not pyenv.exists():
            self.interpreter(pyenv, f'[ "$1" = root ] && echo {self.pyenv_root}')
        minor = version.rsplit(".", 1)[0]
        path = self.pyenv_root / "versions" / version / "bin" / f"python{minor}"
        return self.interpreter(path, f"echo cpython {minor.replace('.', ' ')}")

    def run(self, script: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            [BASH, "-c", script],
            capture_output=True,
            text=True,
            check=False,
            env={"PATH": str(self.bin), "HOME": str(self.root)},
            cwd=self.root,
        )


@pytest.fixture
def machine(tmp_path) -> Machine:
    return Machine(tmp_path)


def find_python(machine: Machine) -> subprocess.CompletedProcess:
    return machine.run(f"source {REPOSITORY / 'tools' / 'find_python.sh'} && find_python")


def test_python_3_12_on_path_comes_first_without_a_word(machine):
    chosen = machine.on_path("python3.12", "3.12")
    machine.on_path("python3.13", "3.13")
    machine.with_pyenv("3.12.9")

    result = find_python(machine)

    assert (result.returncode, result.stdout, result.stderr) == (0, chosen + "\n", "")


def test_the_newest_pyenv_3_12_comes_next(machine):
    machine.on_path("python3.13", "3.13")
    machine.with_pyenv("3.12.1")
    chosen = machine.with_pyenv("3.12.10")
    machine.with_pyenv("3.12.9")
    machine.with_pyenv("3.11.7")

    result = find_python(machine)

    assert (result.returncode, result.stdout, result.stderr) == (0, chosen + "\n", "")


@pytest.mark.parametrize(
    "make, version",
    [
        pytest.param(
            lambda machine: (machine.on_path("python3.13", "3.13"), machine.on_path("python3.11", "3.11"))[0],
            "3.13",
            id="3.13 on PATH before 3.11",
        ),
        pytest.param(lambda machine: machine.with_pyenv("3.13.0"), "3.13", id="3.13 from pyenv"),
        pytest.param(lambda machine: machine.with_pyenv("3.11.7"), "3.11", id="3.11 from pyenv"),
        # A pyenv shim of a version that is not selected runs, and fails.
        pytest.param(
            lambda machine: (
                machine.on_path("python3.12", answer="echo 'pyenv: python3.12: command not found' >&2; exit 127"),
                machine.on_path("python3.11", "3.11"),
            )[1],
            "3.11",
            id="a broken 3.12",
        ),
        pytest.param(
            lambda machine: (machine.on_path("python3.12", "3.11"), machine.with_pyenv("3.11.7"))[1],
            "3.11",
            id="a 3.12 that is not",
        ),
    ],
)
def test_without_3_12_the_fallback_is_taken_with_one_line_saying_so(machine, make, version):
    chosen = make(machine)

    result = find_python(machine)

    assert (result.returncode, result.stdout) == (0, chosen + "\n")
    assert result.stderr == FALLBACK.format(version=version, path=chosen) + "\n"


def test_with_none_it_fails_with_one_line(machine):
    machine.on_path("python3.10", "3.10")
    machine.on_path("python3.14", "3.14")
    machine.with_pyenv("3.9.18")

    result = find_python(machine)

    assert (result.returncode, result.stdout, result.stderr) == (1, "", NONE_FOUND + "\n")


@pytest.mark.parametrize("script", ["environment.sh", "sanitize.sh"])
def test_a_set_up_script_without_an_interpreter_stops_with_that_line(machine, script):
    tools = machine.root / "checkout" / "tools"
    tools.mkdir(parents=True)
    for name in (script, "find_python.sh"):
        shutil.copy(REPOSITORY / "tools" / name, tools / name)

    result = machine.run(f"source {tools / script}")

    assert (result.returncode, result.stdout, result.stderr) == (1, "", NONE_FOUND + "\n")
    assert sorted(path.name for path in tools.parent.iterdir()) == ["tools"]
