"""The benchmark report: every figure of every bench module (bench_*.py), each measured in a process of its
own, printed as a table of ratios with their intervals, and a plot of batch_get's cost and device work
against the number of faces."""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import importlib
import io
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from figures import FIGURES, Figure, Row, Settings, print_table
from timing import DEFAULT_DEVICE, HOST_MEMORY_POOLED, REPOSITORY, STANDINS_IN_USE, configure_onnx_sessions

DEFAULT_PLOT = REPOSITORY / "out" / "bench_batch_get.png"


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--device", default=DEFAULT_DEVICE)
    parser.add_argument("--calls", type=int, default=30, help="the fewest rounds of timed calls per variant")
    parser.add_argument("--max-calls", type=int, default=400, help="the most rounds of timed calls per variant")
    parser.add_argument(
        "--max-seconds", type=float, default=60.0, help="no further rounds are begun after this long in one comparison"
    )
    parser.add_argument(
        "--precision",
        type=float,
        default=0.03,
        help="rounds go on until each ratio's 95%% interval is within this fraction of it",
    )
    parser.add_argument("--warmup", type=int, default=3, help="untimed calls per variant first")
    parser.add_argument(
        "--runs", type=int, default=6, help="the fewest timed runs per variant of figures that time programs"
    )
    parser.add_argument(
        "--onnx-threads",
        type=int,
        default=1,
        metavar="N",
        help="worker threads of the ONNX Runtime sessions the detectors and swappers make, none of "
        "which spins (0: ONNX Runtime's own choice)",
    )
    parser.add_argument("--only", metavar="TEXT", help="only the figures whose title contains TEXT")
    parser.add_argument(
        "--in-process",
        action="store_true",
        help="measure every figure in this process (their ONNX Runtime sessions then share it)",
    )
    parser.add_argument("--plot", type=Path, default=DEFAULT_PLOT, help="where to write the plot (PNG)")
    parser.add_argument(
        "--save",
        type=Path,
        metavar="PATH",
        help="also write every row to PATH (JSON), for bench/agreement.py to compare two reports",
    )
    # The report runs itself with these for each figure.
    parser.add_argument("--figure", help=argparse.SUPPRESS)
    parser.add_argument("--result", type=Path, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.calls < 1 or arguments.warmup < 0 or arguments.runs < 1 or arguments.max_calls < arguments.calls:
        parser.error("--calls and --runs must be at least 1, --max-calls at least --calls and --warmup at least 0")
    if not 0 < arguments.precision < 1:
        parser.error("--precision must lie between 0 and 1")
    if arguments.onnx_threads < 0:
        parser.error("--onnx-threads must be at least 0")
    return arguments


def settings_of(arguments: argparse.Namespace) -> Settings:
    return Settings(
        calls=arguments.calls,
        warmup=arguments.warmup,
        device=arguments.device,
        runs=arguments.runs,
        precision=arguments.precision,
        max_calls=arguments.max_calls,
        max_seconds=arguments.max_seconds,
    )


def import_bench_modules() -> None:
    """Each bench module registers its figures when imported."""
    for path in sorted(Path(__file__).resolve().parent.glob("bench_*.py")):
        importlib.import_module(path.stem)


def measure_here(figure: Figure, settings: Settings) -> list[Row]:
    # The set-ups print their configuration; the report is the table.
    with contextlib.redirect_stdout(io.StringIO()):
        return figure.measure(settings)


def measure_in_own_process(figure: Figure, arguments: argparse.Namespace) -> list[Row]:
    """The figure's rows, measured by this script in a new process: no thread pool of another figure's ONNX
    Runtime sessions competes with its calls, and no state of another figure's calls is left behind."""
    passed = [
        "--device",
        arguments.device,
        "--calls",
        str(arguments.calls),
        "--max-calls",
        str(arguments.max_calls),
        "--max-seconds",
        str(arguments.max_seconds),
        "--precision",
        str(arguments.precision),
        "--warmup",
        str(arguments.warmup),
        "--runs",
        str(arguments.runs),
        "--onnx-threads",
        str(arguments.onnx_threads),
    ]
    with tempfile.TemporaryDirectory(prefix="tessaro-bench-") as folder:
        result = Path(folder) / "rows.json"
        command = [sys.executable, __file__, *passed, "--figure", figure.title, "--result", str(result)]
        finished = subprocess.run(command, stdout=subprocess.DEVNULL)
        if finished.returncode != 0 or not result.is_file():
            return [
                Row(
                    figure.title,
                    None,
                    f"not measured: its process ended with exit status {finished.returncode} (its error is above)",
                    {"not_measured": True},
                )
            ]
        return [
            Row(**{**row, "interval": row["interval"] and tuple(row["interval"])})
            for row in json.loads(result.read_text())
        ]


def rows_as_json(rows: list[Row]) -> list[dict]:
    return [dataclasses.asdict(row) for row in rows]


def measure_one_and_save(arguments: argparse.Namespace) -> None:
    (figure,) = [registered for registered in FIGURES if registered.title == arguments.figure]
    rows = measure_here(figure, settings_of(arguments))
    arguments.result.write_text(json.dumps(rows_as_json(rows)))


def load_average() -> str:
    try:
        return ", ".join(f"{load:.2f}" for load in os.getloadavg())
    except OSError:
        return "unknown"


def main() -> None:
    arguments = parse_arguments()
    import_bench_modules()
    configure_onnx_sessions(arguments.onnx_threads)
    if arguments.figure is not None:
        measure_one_and_save(arguments)
        return
    settings = settings_of(arguments)
    chosen = [figure for figure in FIGURES if not arguments.only or arguments.only in figure.title]
    if not chosen:
        titles = "".join(f"\n  {figure.title}" for figure in FIGURES)
        sys.exit(f"no figure's title contains {arguments.only!r}; the figures are:{titles}")
    load_before = load_average()
    results = []
    for figure in chosen:
        print(f"measuring: {figure.title}", file=sys.stderr, flush=True)
        rows = measure_here(figure, settings) if arguments.in_process else measure_in_own_process(figure, arguments)
        results.append((figure, rows))
    standins = ", ".join(STANDINS_IN_USE) or "none"
    if HOST_MEMORY_POOLED:
        standins += " (host memory kept for reuse, as CuPy's pool keeps device memory)"
    processes = "all in this process" if arguments.in_process else "each figure in a process of its own"
    threads = {0: "ONNX Runtime's choice of worker threads", 1: "1 worker thread"}.get(
        arguments.onnx_threads, f"{arguments.onnx_threads} worker threads"
    )
    print(
        f"device {arguments.device}; CPU stand-ins in use: {standins}; {processes}; the detectors' and swappers' "
        f"ONNX Runtime sessions with {threads}, none spinning; load average {load_before} "
        f"before, {load_average()} after (1, 5, 15 minutes)"
    )
    print(
        f"Each round times every variant once, the order turning round every round; a ratio is the median over "
        f"the rounds of the ratio within a round, with its 95% interval; rounds go on from {settings.calls} to "
        f"{settings.max_calls} until every interval is within ±{settings.precision:.0%}, none begun after "
        f"{settings.max_seconds:.0f} s of one comparison; {settings.warmup} warm-up calls per variant first"
    )
    print_table(results, settings.precision)
    if arguments.save is not None:
        saved = {
            "load average": [load_before, load_average()],
            "figures": [{"title": figure.title, "rows": rows_as_json(rows)} for figure, rows in results],
        }
        arguments.save.parent.mkdir(parents=True, exist_ok=True)
        arguments.save.write_text(json.dumps(saved, indent=1))
    plotted = [row for _, rows in results for row in rows if "faces" in row.values]
    if plotted:
        write_plot(plotted, arguments.plot)
    failed = [figure.title for figure, rows in results if any(row.values.get("not_measured") for row in rows)]
    if failed:
        sys.exit("not measured, their errors above: " + "; ".join(failed))


def write_plot(rows, path: Path) -> None:
    try:
        import matplotlib  # noqa: F401
    except ModuleNotFoundError:
        print("\nno plot: matplotlib is not installed (pip install 'tessaro[bench]' installs it)")
        return
    from plot import plot_batch_get

    plot_batch_get(rows, path, STANDINS_IN_USE)
    print(f"\nplot of batch_get's cost and device work against the faces: {path}")


if __name__ == "__main__":
    main()
