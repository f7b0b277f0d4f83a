"""How far two benchmark reports agree: every ratio of both, side by side, with their relative difference; and,
for the swappers' rows, our own time a face (the call less its bare network runs), which stays steady where the
ratio over a trivial network's short runs does not.

bash bench/report.sh --save out/report_1.json
bash bench/report.sh --save out/report_2.json
.venv/bin/python bench/agreement.py out/report_1.json out/report_2.json
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

AGREEMENT = 0.05


def ratios(path: Path) -> tuple[dict[tuple[str, str], float], list[str]]:
    saved = json.loads(path.read_text())
    found = {
        (figure["title"], row["label"]): row["ratio"]
        for figure in saved["figures"]
        for row in figure["rows"]
        if row["ratio"] is not None
    }
    return found, saved["load average"]


def own_seconds_a_face(path: Path) -> dict[tuple[str, str], float]:
    saved = json.loads(path.read_text())
    return {
        (figure["title"], row["label"]): (row["values"]["seconds"] - row["values"]["bare_seconds"])
        / row["values"]["faces"]
        for figure in saved["figures"]
        for row in figure["rows"]
        if {"seconds", "bare_seconds", "faces"} <= row["values"].keys()
    }


def relative_difference(a: float, b: float) -> float:
    return abs(a - b) / min(abs(a), abs(b)) if min(abs(a), abs(b)) else float("inf")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("first", type=Path)
    parser.add_argument("second", type=Path)
    arguments = parser.parse_args()
    (first, first_load), (second, second_load) = ratios(arguments.first), ratios(arguments.second)
    print(f"load average before and after: {' / '.join(first_load)} (first), {' / '.join(second_load)} (second)")
    width = max(len(label) for _, label in first | second)
    worst = 0.0
    for key in sorted(first.keys() & second.keys()):
        a, b = first[key], second[key]
        difference = relative_difference(a, b)
        worst = max(worst, difference)
        flag = "" if difference <= AGREEMENT else f"  differs by more than {AGREEMENT:.0%}"
        print(f"  {key[1]:<{width}}  {a:8.3f}  {b:8.3f}  {difference:6.1%}{flag}")
    for key in sorted(first.keys() ^ second.keys()):
        print(f"  {key[1]:<{width}}  in one report only")
    print(
        f"largest difference {worst:.1%}: the reports {'agree' if worst <= AGREEMENT else 'do not agree'} "
        f"within {AGREEMENT:.0%} on every ratio both give"
    )
    first_own, second_own = own_seconds_a_face(arguments.first), own_seconds_a_face(arguments.second)
    if first_own.keys() & second_own.keys():
        print("our own time a face (the call less its bare runs), in microseconds:")
        for key in sorted(first_own.keys() & second_own.keys()):
            a, b = first_own[key], second_own[key]
            difference = relative_difference(a, b)
            flag = "" if difference <= AGREEMENT else f"  differs by more than {AGREEMENT:.0%}"
            print(
                f"  {key[0].split(' ')[0]} {key[1].split(':')[0].strip():<24}  {a * 1e6:8.1f}  {b * 1e6:8.1f}  {difference:6.1%}{flag}"
            )


if __name__ == "__main__":
    main()
