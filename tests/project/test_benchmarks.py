"""The benchmark report loads every bench module before it measures anything, and its figures reach into the
objects they time (timed stand-ins for a swapper's context and stream, the helper package swapped out): a module
that no longer imports, or a figure that no longer fits the code it measures, is caught here, at one round each,
where no time is asserted. The figures that run whole programs (the command, the demo, the cluster) take minutes
and are left to the report itself."""

from __future__ import annotations

import subprocess
import sys

import pytest

from repository import REPOSITORY

# Title fragments of the figures that measure calls, each chosen by the report's --only.
CALL_FIGURES = [
    "device work per call",
    "OnnxDetector.forward against its bare session.run",
    "cold anchor-centre cache",
    "TrtDetector from its engine file",
    "TrtDetector.forward against its bare engine run",
    "native method bodies",
    "OnnxSwapper.batch_get against",
    "TrtSwapper.batch_get against",
    "align_faces and paste_faces",
]
ONE_ROUND = ["--calls", "1", "--max-calls", "1", "--warmup", "0", "--max-seconds", "1", "--runs", "1"]


def report(*options: str, cwd=REPOSITORY) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(REPOSITORY / "bench" / "report.py"), *options],
        capture_output=True,
        text=True,
        check=False,
        cwd=cwd,
        timeout=300,
    )


def test_the_report_loads_every_bench_module_and_names_its_figures_when_none_is_chosen():
    result = report("--only", "a title no figure has")

    assert (result.returncode, result.stdout) == (1, "")
    lines = result.stderr.splitlines()
    assert lines[0] == "no figure's title contains 'a title no figure has'; the figures are:", result.stderr
    assert len(lines) > 1 and all(line.startswith("  ") for line in lines[1:]), result.stderr


@pytest.mark.parametrize("title", CALL_FIGURES)
def test_a_figure_measures_in_one_round(title, tmp_path):
    result = report(
        "--only", title, *ONE_ROUND, "--plot", str(tmp_path / "plot.png"), "--save", str(tmp_path / "r.json")
    )

    assert result.returncode == 0, result.stdout + result.stderr
    assert "Traceback" not in result.stderr and "not measured" not in result.stdout, result.stdout + result.stderr
    assert (tmp_path / "r.json").is_file()
