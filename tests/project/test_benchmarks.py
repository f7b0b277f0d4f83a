"""The benchmark report loads every bench module before it measures anything: a module that no longer imports (a
helper moved or renamed) stops the whole report, so it is caught here, where nothing is timed."""

from __future__ import annotations

import subprocess
import sys

from repository import REPOSITORY


def test_the_report_loads_every_bench_module_and_names_its_figures_when_none_is_chosen():
    result = subprocess.run(
        [sys.executable, str(REPOSITORY / "bench" / "report.py"), "--only", "a title no figure has"],
        capture_output=True,
        text=True,
        check=False,
        cwd=REPOSITORY,
        timeout=120,
    )

    assert (result.returncode, result.stdout) == (1, "")
    lines = result.stderr.splitlines()
    assert lines[0] == "no figure's title contains 'a title no figure has'; the figures are:", result.stderr
    assert len(lines) > 1 and all(line.startswith("  ") for line in lines[1:]), result.stderr
