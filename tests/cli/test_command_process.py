"""The command as users start it, in a process of its own: `python -m tessaro` and the console script; Ctrl-C
in the middle of a video; the modules importing without the command's own packages."""

from __future__ import annotations

import fcntl
import os
import pty
import signal
import struct
import subprocess
import sys
import termios
import time

import numpy as np
import pytest
from PIL import Image

from fresh_interpreter import run_child
from media_files import portrait, write_picture, write_video


def test_help_and_version_answer_without_models(run_process):
    helped = run_process(sys.executable, "-m", "tessaro", "swap", "--help")
    version = run_process(sys.executable, "-m", "tessaro", "--version")

    assert helped.returncode == 0 and helped.stdout.startswith(
        "usage: tessaro swap [-h] --out OUT (--latent L.npy | --source FACE_IMAGE)"
    )
    assert "TESSARO_DETECTOR" in helped.stdout and helped.stderr == ""
    assert (version.returncode, version.stdout) == (0, "tessaro 0.1.0\n")


def test_the_console_script_swaps_a_photo_and_reports_an_error_in_one_line(
    tmp_path, face_models, testdata, run_process, tessaro_script
):
    write_picture(tmp_path / "photo.png", portrait(testdata))

    swapped = run_process(tessaro_script, "swap", "photo.png", "--out", "out.png", *face_models.options())
    refused = run_process(tessaro_script, "swap", "missing.png", "--out", "out.png", *face_models.options())

    assert swapped.returncode == 0, swapped.stderr
    assert swapped.stdout.splitlines()[-1] == "out.png: 1 face swapped"
    assert np.asarray(Image.open(tmp_path / "out.png")).shape == (144, 256, 3)
    assert (refused.returncode, refused.stdout, refused.stderr) == (
        1,
        "",
        "tessaro: error: no such file or folder: missing.png\n",
    )


@pytest.mark.parametrize(
    "signal_number, status, line",
    [
        pytest.param(signal.SIGINT, 130, "interrupted", id="Ctrl-C"),
        pytest.param(signal.SIGTERM, 143, "terminated", id="SIGTERM"),
    ],
)
def test_an_interrupt_in_the_middle_of_a_video_leaves_no_output(
    tmp_path, face_models, testdata, command_environment, signal_number, status, line
):
    write_video(tmp_path / "long.mp4", [portrait(testdata)] * 120)
    command = [
        sys.executable,
        "-m",
        "tessaro",
        "swap",
        "long.mp4",
        "--out",
        "out.mp4",
        "--batch-frames",
        "1",
        *face_models.options(),
    ]
    process = subprocess.Popen(
        command, cwd=tmp_path, env=command_environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    # The output is being written once its half-written file is there.
    deadline = time.monotonic() + 60
    while not list(tmp_path.glob(".out.tessaro-*.partial.mp4")) and time.monotonic() < deadline:
        assert process.poll() is None, process.communicate()
        time.sleep(0.05)
    process.send_signal(signal_number)
    out, err = process.communicate(timeout=60)

    assert process.returncode == status
    assert err == f"tessaro: error: {line}; nothing half-written is left behind\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["long.mp4"]


def stderr_on_a_terminal(command: list, cwd, environment) -> str:
    """What `command` writes to its standard error when that is a terminal (24 lines of 100 columns)."""
    terminal, command_side = pty.openpty()
    fcntl.ioctl(command_side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen(
        [str(part) for part in command], cwd=cwd, env=environment, stdout=subprocess.DEVNULL, stderr=command_side
    )
    os.close(command_side)
    written = b""
    while True:
        try:
            chunk = os.read(terminal, 4096)
        except OSError:
            # Linux ends a terminal whose other side has closed with EIO.
            break
        if not chunk:
            break
        written += chunk
    os.close(terminal)
    assert process.wait(timeout=60) == 0
    return written.decode(errors="replace")


def test_a_progress_bar_with_the_frame_rate_shows_on_a_terminal_unless_quiet(
    tmp_path, face_models, testdata, command_environment
):
    write_video(tmp_path / "clip.mp4", [portrait(testdata)] * 3)
    command = [sys.executable, "-m", "tessaro", "swap", "clip.mp4", "--out", "out.mp4", *face_models.options()]

    shown = stderr_on_a_terminal(command, tmp_path, command_environment)
    quiet = stderr_on_a_terminal([*command, "--quiet"], tmp_path, command_environment)

    assert "swap:" in shown and "3/3" in shown and "frame/s" in shown
    assert quiet == ""


def test_the_modules_import_without_the_commands_packages(tmp_path):
    found = run_child(
        """
        import sys
        import tessaro.detection, tessaro.swap, tessaro.faces, tessaro.engine_cache
        report(loaded=sorted(name for name in ("av", "PIL", "tqdm", "tessaro.cli") if name in sys.modules))
    """,
        tmp_path,
    )

    assert found == {"loaded": []}


def test_the_command_says_which_extra_brings_a_missing_package(tmp_path):
    found = run_child(
        """
        import contextlib, io, sys
        sys.modules["av"] = None
        from tessaro.cli import main
        with contextlib.redirect_stderr(io.StringIO()) as err:
            status = main(["swap", "in.mp4", "--out", "out.mp4", "--detector", "d.onnx", "--swapper", "s.onnx",
                           "--latent", "l.npy"])
        report(status=status, err=err.getvalue())
    """,
        tmp_path,
    )

    assert found == {
        "status": 1,
        "err": "tessaro: error: the command needs the package 'av': pip install 'tessaro[video]'\n",
    }


@pytest.mark.parametrize(
    "driver, line",
    [
        pytest.param(
            "/nonexistent",
            "tessaro: error: tessaro needs an NVIDIA GPU, and this machine shows none (no NVIDIA driver), so 'cupy' "
            "is not installed; to try tessaro without a GPU, run it from a clone of its repository on CPU stand-ins "
            "of CuPy and TensorRT, as its demo does: bash tools/without_gpu.sh ARGUMENTS (with --device cpu)\n",
            id="no GPU",
        ),
        pytest.param(
            "/",
            "tessaro: error: the command needs the package 'cupy', which comes with the GPU extra of your CUDA: "
            "pip install 'tessaro[cuda12]' (CUDA 12) or 'tessaro[cuda13]' (CUDA 13)\n",
            id="a GPU",
        ),
    ],
)
def test_without_cupy_the_command_says_what_to_install_or_how_to_try_it_without_a_gpu(
    tmp_path, face_models, testdata, driver, line
):
    found = run_child(
        f"""
        import contextlib, io, sys
        from pathlib import Path
        sys.modules["cupy"] = None
        import tessaro.cli.command
        tessaro.cli.command._NVIDIA_DRIVER = Path({driver!r})
        with contextlib.redirect_stderr(io.StringIO()) as err, contextlib.redirect_stdout(io.StringIO()):
            status = tessaro.cli.command.main(["detect", {str(testdata / "portrait_newton.png")!r}, "--out", "out",
                                               "--detector", {str(face_models.detector)!r}, "--device", "cpu"])
        report(status=status, err=err.getvalue())
        """,
        tmp_path,
    )

    assert found == {"status": 1, "err": line}
