"""The command's entry point: parses the command line, runs the subcommand, turns failures into one line each."""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Iterator
from pathlib import Path

from tessaro.media.errors import MediaError

from .console import Console
from .errors import EXIT_FAILURE, EXIT_INTERRUPTED, EXIT_TERMINATED, CommandError, Terminated

# What each package is installed with, for the line that says one is missing.
_INSTALLED_WITH = {
    "av": "tessaro[video]",
    "PIL": "tessaro[video]",
    "tqdm": "tessaro[video]",
    "ray": "tessaro[distributed]",
    "huggingface_hub": "tessaro[hub]",
}
# The GPU's own libraries, which come with a GPU extra.
_GPU_PACKAGES = {"cupy", "tensorrt"}
# Where an NVIDIA driver shows itself on Linux.
_NVIDIA_DRIVER = Path("/proc/driver/nvidia")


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
        if error.name in _GPU_PACKAGES:
            console.error(_gpu_package_missing(error.name))
        elif error.name in _INSTALLED_WITH:
            console.error(f"the command needs the package {error.name!r}: pip install '{_INSTALLED_WITH[error.name]}'")
        else:
            raise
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


def _gpu_package_missing(name: str) -> str:
    """What to do without CuPy or TensorRT: install them where there is a GPU, else try tessaro on stand-ins."""
    if _NVIDIA_DRIVER.exists():
        return (
            f"the command needs the package {name!r}, which comes with the GPU extra of your CUDA: "
            "pip install 'tessaro[cuda12]' (CUDA 12) or 'tessaro[cuda13]' (CUDA 13)"
        )
    return (
        f"tessaro needs an NVIDIA GPU, and this machine shows none (no NVIDIA driver), so {name!r} is not installed; "
        "to try tessaro without a GPU, run it from a clone of its repository on CPU stand-ins of CuPy and "
        "TensorRT, as its demo does: bash tools/without_gpu.sh ARGUMENTS (with --device cpu)"
    )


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
