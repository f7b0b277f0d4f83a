"""The command's entry point: parses the command line, runs the subcommand, turns failures into one line each."""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Iterator

from tessaro.media.errors import MediaError

from .console import Console
from .errors import EXIT_FAILURE, EXIT_INTERRUPTED, EXIT_TERMINATED, CommandError, Terminated

# What each package is installed with, for the line that says one is missing.
_INSTALLED_WITH = {
    "av": "tessaro[video]",
    "PIL": "tessaro[video]",
    "tqdm": "tessaro[video]",
    "cupy": "tessaro[cuda12] (or tessaro[cuda13])",
    "tensorrt": "tessaro[cuda12] (or tessaro[cuda13])",
    "ray": "tessaro[distributed]",
    "huggingface_hub": "tessaro[hub]",
}


def main(argv: list[str] | None = None) -> int:
    """Runs ``tessaro`` with `argv` (default: the process's arguments) and returns its exit status."""
    console = Console()
    try:
        with _terminating_as_interrupted():
            return _run(argv, console)
    except CommandError as error:
        console.error(str(error))
        return error.exit_status
    except MediaError as error:
        console.error(str(error))
        return EXIT_FAILURE
    except Terminated:
        console.error("terminated; nothing half-written is left behind")
        return EXIT_TERMINATED
    except KeyboardInterrupt:
        console.error("interrupted; nothing half-written is left behind")
        return EXIT_INTERRUPTED
    except ModuleNotFoundError as error:
        if error.name not in _INSTALLED_WITH:
            raise
        console.error(f"the command needs the package {error.name!r}: pip install '{_INSTALLED_WITH[error.name]}'")
        return EXIT_FAILURE


@contextlib.contextmanager
def _terminating_as_interrupted() -> Iterator[None]:
    """SIGTERM raises Terminated in the command for the block, as SIGINT raises KeyboardInterrupt (only a
    process's main thread can hear signals)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def terminated(signal_number, frame) -> None:
        raise Terminated

    previous = signal.signal(signal.SIGTERM, terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _run(argv: list[str] | None, console: Console) -> int:
    # Parsing first and alone, so that --help and a wrong command line answer without loading any library.
    from .arguments import parse_arguments

    try:
        arguments = parse_arguments(argv)
    except SystemExit as done:
        # --help and --version.
        return done.code if isinstance(done.code, int) else 0
    console.quiet = arguments.quiet
    if arguments.command == "detect":
        from .detect import detect

        return detect(arguments, console)
    if arguments.ray is not None:
        from .cluster import swap_on_cluster

        return swap_on_cluster(arguments, console)
    from .swap import swap

    return swap(arguments, console)
