"""The command's own lines beside its progress bar: each on a line of its own, never on the end of the bar's."""

from __future__ import annotations

import io

from tessaro.cli.console import Console
from tessaro.cli.progress import progress_bar


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_a_warning_during_a_progress_bar_clears_the_bar_and_gets_a_line_of_its_own():
    terminal = Terminal()
    console = Console(out=terminal, err=terminal)

    with progress_bar(console, 3, "image", "swap") as bar:
        bar.update()
        console.warn("no faces found in a.png")
        bar.update()
    console.warn("after the bar")

    shown = terminal.getvalue()
    before, warning, _ = shown.partition("tessaro: warning: no faces found in a.png\n")
    assert warning and "image/s]" in before
    # The bar's line is overwritten with blanks, back at its start, before the warning.
    assert before.endswith("\r") and before.rstrip("\r").endswith(" ")
    assert shown.endswith("\rtessaro: warning: after the bar\n") or shown.endswith(
        "\ntessaro: warning: after the bar\n"
    )
