"""Outputs that the system will not let be written: a read-only file system, a full disk, a file size limit, a
folder where a file is. Each is one line and exit status 1, with nothing half-written left behind."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os

import numpy as np
import pytest

from fresh_interpreter import run_child
from media_files import picture, write_picture, write_video


def read_only(tmp_path, small_disk):
    return small_disk("read-only", "ro,size=1m")


def full(tmp_path, small_disk):
    folder = small_disk("full", "size=64k")
    with open(folder / "filler", "wb", buffering=0) as filler, contextlib.suppress(OSError):
        while True:
            filler.write(bytes(4096))
    return folder


@pytest.fixture
def inputs(tmp_path):
    """A photo with a bright square (a face to the generated detector) and a short video of it."""
    frame = picture(96, 64, [(24, 16, 32)])
    write_picture(tmp_path / "photo.png", frame)
    write_video(tmp_path / "clip.mp4", [frame] * 3)
    return tmp_path


COMMANDS = [
    pytest.param(
        lambda i, m, out: ["swap", i / "photo.png", "--out", out / "out.png", *m.options()], id="swap a photo"
    ),
    pytest.param(lambda i, m, out: ["swap", i / "clip.mp4", "--out", out / "out.mp4", *m.options()], id="swap a video"),
    pytest.param(
        lambda i, m, out: ["detect", i / "photo.png", "--out", out, "--detector", m.detector, "--device", "cpu"],
        id="detect",
    ),
]


@pytest.mark.parametrize(
    "unwritable, reason",
    [
        pytest.param(read_only, os.strerror(errno.EROFS).lower(), id="read-only file system"),
        pytest.param(full, os.strerror(errno.ENOSPC).lower(), id="full disk"),
    ],
)
@pytest.mark.parametrize("command", COMMANDS)
def test_a_folder_that_takes_no_file_is_one_line(
    inputs, models, tmp_path, small_disk, run_command, unwritable, reason, command
):
    folder = unwritable(tmp_path, small_disk)
    before = sorted(path.name for path in folder.iterdir())

    status, _, err = run_command(*command(inputs, models, folder))

    assert status == 1
    assert err.startswith(f"tessaro: error: cannot write {folder}/") and err.endswith(f": {reason}\n")
    assert err.count("\n") == 1
    assert sorted(path.name for path in folder.iterdir()) == before


@pytest.mark.parametrize("command", COMMANDS)
def test_a_folder_under_a_file_is_one_line_and_no_folder_is_made(inputs, models, run_command, command):
    (inputs / "notes.txt").write_text("a file")
    out = inputs / "notes.txt" / "results"

    status, _, err = run_command(*command(inputs, models, out))

    assert (status, err) == (
        1,
        f"tessaro: error: cannot write into {out}: {inputs / 'notes.txt'} is a file, not a folder\n",
    )


def test_a_file_size_limit_is_one_line(inputs, models):
    # Noise: some 100 kB as a PNG.
    write_picture(inputs / "photo.png", np.random.default_rng(0).integers(0, 256, (200, 200, 3), dtype=np.uint8))
    found = run_child(
        f"""
        import contextlib, io, resource
        from tessaro.cli import main
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()) as err:
            status = main(["swap", "photo.png", "--out", "out/big.png", *{[str(o) for o in models.options()]!r}])
        report(status=status, err=err.getvalue())
        """,
        inputs,
    )

    assert found == {
        "status": 1,
        "err": f"tessaro: error: cannot write out/big.png: {os.strerror(errno.EFBIG).lower()}\n",
    }
    # The folder made for the output goes with it.
    assert not (inputs / "out").exists()


def test_an_interrupted_folder_run_leaves_no_folder_it_made(inputs, models, run_command, monkeypatch):
    photos = inputs / "photos"
    photos.mkdir()
    write_picture(photos / "a.png", picture(96, 64, [(24, 16, 32)]))

    def interrupted(*arguments, **keywords):
        raise KeyboardInterrupt

    monkeypatch.setattr("tessaro.cli.swap._swap_photo", interrupted)
    status, _, err = run_command("swap", photos, "--out", inputs / "made" / "swapped", *models.options())

    assert status == 130
    assert not (inputs / "made").exists()


def test_what_a_killed_run_left_is_removed_by_the_next_and_a_live_runs_kept(inputs, models, run_command):
    out = inputs / "out"
    out.mkdir()
    dead_file = out / ".photo.tessaro-4000001.partial.png"
    dead_file.write_bytes(b"half a photo")
    dead_folder = out / ".clip.mp4.tessaro-4000002.segments"
    dead_folder.mkdir()
    (dead_folder / "segment-000000.mp4").write_bytes(b"half a segment")
    live_file = out / ".other.tessaro-4000003.partial.png"
    live_file.write_bytes(b"being written")

    with open(live_file, "rb") as live:
        fcntl.flock(live, fcntl.LOCK_EX)
        status, _, err = run_command("swap", inputs / "photo.png", "--out", out / "photo.png", *models.options())

    assert (status, err) == (0, "")
    assert sorted(path.name for path in out.iterdir()) == [live_file.name, "photo.png"]


@pytest.mark.parametrize(
    "engine_dir, reason",
    [
        pytest.param(lambda tmp_path, small_disk: tmp_path / "photo.png", "not a directory", id="a file"),
        pytest.param(full, os.strerror(errno.ENOSPC).lower(), id="a full disk"),
    ],
)
def test_an_engine_cache_that_cannot_be_written_is_named_not_the_model(
    inputs, models, tmp_path, small_disk, run_command, engine_dir, reason
):
    folder = engine_dir(tmp_path, small_disk)
    command = ["detect", inputs / "photo.png", "--out", inputs / "faces", "--detector", models.detector]

    status, _, err = run_command(*command, "--backend", "trt", "--device", "cuda:0", "--engine-dir", folder)

    assert status == 1
    assert err.startswith(f"tessaro: error: cannot keep the face detector's TensorRT engine in --engine-dir {folder}: ")
    assert err.endswith(f"{reason}\n")
