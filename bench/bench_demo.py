"""Benchmark: what the demo's one command adds to the demo itself once the build is in place: `bash
tools/demo.sh` run again against `python tools/demo.py`, taking turns."""

from __future__ import annotations

import dataclasses
import subprocess
import sys
import tempfile
import time

from figures import Row, Settings, figure, print_program_figure, ratio_row
from timing import REPOSITORY, TESTDATA, measure, nothing

TITLE = "the demo's set-up: bash tools/demo.sh run again, against python tools/demo.py"


def seconds_to_run(command: list[str]) -> float:
    start = time.perf_counter()
    finished = subprocess.run(command, cwd=REPOSITORY, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if finished.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed with exit status {finished.returncode}:\n{finished.stderr}")
    return seconds


def measure_programs(settings: Settings) -> list[Row]:
    with tempfile.TemporaryDirectory() as out:
        outputs = ["--out", out]
        demo = ["bash", str(REPOSITORY / "tools" / "demo.sh"), *outputs]
        direct = [sys.executable, str(REPOSITORY / "tools" / "demo.py"), *outputs]
        # The first run builds and installs whatever is not current; the figure is about the runs after it.
        seconds_to_run(demo)
        # A program takes seconds: its rounds are the settings' runs, and twice as many at most.
        programs = dataclasses.replace(settings, calls=settings.runs, max_calls=2 * settings.runs, warmup=0)
        rounds = measure(
            [("direct", nothing, lambda: seconds_to_run(direct)), ("demo", nothing, lambda: seconds_to_run(demo))],
            programs,
        )
    setup = rounds.difference("demo", "direct")
    return [
        ratio_row(
            "tools/demo.sh again / python tools/demo.py",
            rounds.ratio("demo", "direct"),
            f"demo.sh {rounds.median('demo'):.2f} s, the demo alone {rounds.median('direct'):.2f} s: the "
            f"set-up takes {setup.value:+.2f} s [{setup.low:+.2f}, {setup.high:+.2f}]",
            whole_over_part=True,
        )
    ]


@figure(TITLE, order=90)
def demo_setup(settings: Settings) -> list[Row]:
    if not (TESTDATA / "scrfd.onnx").is_file():
        return [Row("tools/demo.sh again / python tools/demo.py", None, f"skipped: no test data at {TESTDATA}")]
    return measure_programs(settings)


def main() -> None:
    print_program_figure(__doc__, TITLE, measure_programs, runs=6, runs_help="the fewest timed runs of each command")


if __name__ == "__main__":
    main()
