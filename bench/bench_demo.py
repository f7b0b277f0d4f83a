"""Benchmark: what the demo's one command adds to the demo itself once the build is in place: `bash
tools/demo.sh` run again against `python tools/demo.py`, taking turns."""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import tempfile
import time

from figures import Row, Settings, figure, print_rows
from timing import DEFAULT_DEVICE, REPOSITORY, TESTDATA

TITLE = "the demo's set-up: bash tools/demo.sh run again, against python tools/demo.py"


def seconds_to_run(command: list[str]) -> float:
    start = time.perf_counter()
    finished = subprocess.run(command, cwd=REPOSITORY, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if finished.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed with exit status {finished.returncode}:\n{finished.stderr}")
    return seconds


def measure(settings: Settings) -> list[Row]:
    with tempfile.TemporaryDirectory() as out:
        outputs = ["--out", out]
        demo = ["bash", str(REPOSITORY / "tools" / "demo.sh"), *outputs]
        direct = [sys.executable, str(REPOSITORY / "tools" / "demo.py"), *outputs]
        # The first run builds and installs whatever is not current; the figure is about the runs after it.
        seconds_to_run(demo)
        times: dict[str, list[float]] = {"demo": [], "direct": []}
        for _ in range(settings.runs):
            times["demo"].append(seconds_to_run(demo))
            times["direct"].append(seconds_to_run(direct))
    demo_seconds, direct_seconds = (statistics.median(samples) for samples in times.values())
    return [Row("tools/demo.sh again / python tools/demo.py", demo_seconds / direct_seconds,
                f"demo.sh {demo_seconds:.2f} s, the demo alone {direct_seconds:.2f} s: "
                f"the set-up takes {demo_seconds - direct_seconds:+.2f} s")]


@figure(TITLE, order=90)
def demo_setup(settings: Settings) -> list[Row]:
    if not (TESTDATA / "scrfd.onnx").is_file():
        return [Row("tools/demo.sh again / python tools/demo.py", None, f"skipped: no test data at {TESTDATA}")]
    return measure(settings)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=3, help="timed runs of each command")
    arguments = parser.parse_args()
    if arguments.runs < 1:
        parser.error("--runs must be at least 1")
    print_rows(TITLE, measure(Settings(calls=1, warmup=0, device=DEFAULT_DEVICE, runs=arguments.runs)))


if __name__ == "__main__":
    main()
