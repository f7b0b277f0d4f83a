"""Runs test code in a fresh interpreter that picks its GPU libraries as the test session does."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

from repository import REPOSITORY

# The child finds the stand-ins and the test models; its findings go to standard output as one JSON line.
CHILD_PRELUDE = f"""
import json, sys
sys.path.insert(0, {str(REPOSITORY / "testing")!r})
sys.path.insert(1, {str(REPOSITORY / "tests")!r})
import gpu_libraries
gpu_libraries.use_standins_where_needed()

def report(**findings):
    print("REPORT " + json.dumps(findings))

def failure(error):
    return [type(error).__name__, str(error)]
"""


def run_python(body: str, cwd: Path, *options: str) -> str:
    """Runs `body` with the interpreter `options`, outside the repository so that the installed package is
    imported, and returns what it printed."""
    result = subprocess.run(
        [sys.executable, *options, "-c", CHILD_PRELUDE + textwrap.dedent(body)],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def run_child(body: str, cwd: Path):
    """Runs `body`, which calls `report` once, and returns the findings it reported."""
    printed = run_python(body, cwd)
    reports = [line.removeprefix("REPORT ") for line in printed.splitlines() if line.startswith("REPORT ")]
    assert len(reports) == 1, printed
    return json.loads(reports[0])
