"""The benchmark figures: a registry that bench modules add to, and the table that the report prints.

A bench module registers one function per figure with ``@figure("title", order)``; the function takes
the run's ``Settings`` and returns the figure's rows. ``report.py`` imports every ``bench_*.py`` beside
this file and reports the figures by ``order``, each measured in a process of its own, so a new
module's figures join the report without further changes. A row made with ``ratio_row`` carries the
interval of its ratio, and says whether the ratio is that of a call over a part of itself, which
cannot be below 1.
"""

from __future__ import annotations

import argparse
import dataclasses
from collections.abc import Callable

from timing import DEFAULT_DEVICE, Estimate


@dataclasses.dataclass(frozen=True)
class Settings:
    calls: int  # the fewest rounds of timed calls (or samples) per variant
    warmup: int  # untimed calls per variant first
    device: str
    runs: int = 3  # whole-program runs per variant, for figures that time programs
    precision: float = 0.03  # the half width of the 95% intervals that rounds go on for, relative
    max_calls: int = 400  # the most rounds of timed calls per variant
    max_seconds: float = 60.0  # after this long in one comparison no further rounds are begun


@dataclasses.dataclass(frozen=True)
class Row:
    """One line of the report: what is compared, the ratio measured, and what explains it."""

    label: str
    ratio: float | None  # None where a figure has no ratio to give, for example when it is skipped
    detail: str = ""
    values: dict = dataclasses.field(default_factory=dict)  # the numbers behind it, for plots
    interval: tuple[float, float] | None = None  # the ratio's 95% interval
    rounds: int | None = None  # the rounds the ratio was taken over
    whole_over_part: bool = False  # the ratio of a call over a part of itself: below 1 is a fault of the figure


def ratio_row(
    label: str, ratio: Estimate, detail: str = "", *, whole_over_part: bool = False, values: dict | None = None
) -> Row:
    interval = (ratio.low, ratio.high) if ratio.exact else None
    return Row(label, ratio.value, detail, values or {}, interval, ratio.rounds, whole_over_part)


@dataclasses.dataclass(frozen=True)
class Figure:
    title: str
    measure: Callable[[Settings], list[Row]]
    order: int = 100


FIGURES: list[Figure] = []


def figure(title: str, order: int = 100) -> Callable:
    """Registers the decorated function as the figure ``title``; the report lists figures by ``order``."""

    def register(measure: Callable[[Settings], list[Row]]) -> Callable[[Settings], list[Row]]:
        FIGURES.append(Figure(title, measure, order))
        FIGURES.sort(key=lambda registered: registered.order)
        return measure

    return register


def ratio_text(row: Row, precision: float) -> tuple[str, str]:
    """The ratio column of a row, and a note on it for the detail column."""
    if row.ratio is None:
        return "     -", ""
    interval = "" if row.interval is None else f"[{row.interval[0]:.3f}, {row.interval[1]:.3f}]"
    if row.whole_over_part and row.ratio < 1:
        if row.interval is not None and row.interval[1] < 1:
            return " fault", (
                f"the call measured less than its own part ({row.ratio:.3f} {interval}): "
                f"a fault of the figure, not a cost"
            )
        return "    ~1", f"not resolved from 1 ({row.ratio:.3f} {interval}): the call's own cost is within the noise"
    if row.rounds is None:
        return f"{row.ratio:6.2f}", ""
    if row.interval is None:
        return f"{row.ratio:6.2f}", "no 95% interval: too few rounds"
    half_width = (row.interval[1] - row.interval[0]) / 2 / abs(row.ratio)
    wide = (
        f", wider than ±{precision:.0%}: the rounds vary more than that (a busy machine, or a part too short to time steadily)"
        if half_width > precision
        else ""
    )
    return f"{row.ratio:6.2f}", f"{interval} ±{half_width:.1%} over {row.rounds} rounds{wide}"


def print_table(results: list[tuple[Figure, list[Row]]], precision: float = Settings.precision) -> None:
    label_width = max(len(row.label) for _, rows in results for row in rows)
    for figure_run, rows in results:
        print(f"\n{figure_run.title}")
        for row in rows:
            ratio, note = ratio_text(row, precision)
            detail = "; ".join(part for part in (note, row.detail) if part)
            print(f"  {row.label:<{label_width}}  {ratio}  {detail}".rstrip())


def print_rows(title: str, rows: list[Row], precision: float = Settings.precision) -> None:
    """One figure's rows, for a bench module run on its own."""
    print_table([(Figure(title, lambda settings: rows), rows)], precision)


def call_settings(parser: argparse.ArgumentParser, *, warmup: int = 3) -> tuple[argparse.Namespace, Settings]:
    """For a bench module run on its own that times calls: its command line, with `parser`'s options and the
    rounds of calls, and the Settings they make (on its --device where it has one)."""
    parser.add_argument("--calls", type=int, default=30, help="the fewest rounds of timed calls per variant")
    parser.add_argument("--max-calls", type=int, default=400, help="the most rounds of timed calls per variant")
    parser.add_argument("--warmup", type=int, default=warmup, help="untimed calls per variant first")
    arguments = parser.parse_args()
    if arguments.calls < 1 or arguments.warmup < 0 or arguments.max_calls < arguments.calls:
        parser.error("--calls must be at least 1, --max-calls at least --calls and --warmup at least 0")
    device = getattr(arguments, "device", DEFAULT_DEVICE)
    return arguments, Settings(
        calls=arguments.calls, warmup=arguments.warmup, device=device, max_calls=arguments.max_calls
    )


def print_program_figure(
    description: str, title: str, measure: Callable[[Settings], list[Row]], *, runs: int, runs_help: str
) -> None:
    """For a bench module run on its own that times whole programs: its command line (--runs) and its rows."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--runs", type=int, default=runs, help=runs_help)
    arguments = parser.parse_args()
    if arguments.runs < 1:
        parser.error("--runs must be at least 1")
    print_rows(title, measure(Settings(calls=1, warmup=0, device=DEFAULT_DEVICE, runs=arguments.runs)))
