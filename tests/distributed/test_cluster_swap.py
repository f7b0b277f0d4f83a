"""`tessaro swap --ray` on a small cluster gives what the local run gives: the same photos, the same video
frames (within what a second encoding changes) in the same order and count, with the same timing and sound."""

from __future__ import annotations

import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from cluster_testing import WORKERS, model_options
from gpu_libraries import STANDINS, use_standins_where_needed
from media_files import picture, video_facts, write_picture, write_video
from models import identity_encoder_model

pytestmark = pytest.mark.ray

FRAME_RATE = 6
# The encoder's rounding differs between one encoding of the whole video and one per segment.
MEAN_LEVELS = 1.5


def moving_square(frames: int) -> list[np.ndarray]:
    """Frames whose face moves a few pixels each time, so that a frame out of place shows."""
    return [picture(96, 64, [(4 + 3 * index, 8 + index % 5, 24)]) for index in range(frames)]


@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    folder = tmp_path_factory.mktemp("photos")
    for index in range(4):
        write_picture(folder / f"photo-{index}.png", picture(64 + 8 * index, 48, [(8, 8, 24)] if index != 3 else []))
    # One with transparency, which the output keeps.
    rgb = picture(96, 48, [(8, 8, 24)])
    alpha = np.full(rgb.shape[:2], 255, dtype=np.uint8)
    alpha[:, 48:] = 90
    Image.fromarray(np.dstack([rgb, alpha])).save(folder / "photo-4.png")
    return folder


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    return write_video(
        tmp_path_factory.mktemp("video") / "clip.mp4", moving_square(24), FRAME_RATE, keyframe_interval=4
    )


def pixels(path) -> np.ndarray:
    with Image.open(path) as image:
        return np.asarray(image)


def cluster_options(*extra) -> list[str]:
    return ["--ray", "--workers", str(WORKERS), *extra]


def test_a_folder_gives_the_photos_and_lines_of_the_local_run(cluster, swap_models, photos, tmp_path, run_command):
    local = run_command("swap", photos, "--out", tmp_path / "local", *model_options(swap_models, "--device", "cpu"))
    remote = run_command(
        "swap",
        photos,
        "--out",
        tmp_path / "cluster",
        *model_options(swap_models, "--device", "cpu"),
        *cluster_options(),
    )

    assert local[0] == remote[0] == 0, remote[2]
    names = sorted(path.name for path in (tmp_path / "local").iterdir())
    assert names == sorted(path.name for path in photos.iterdir())
    assert sorted(path.name for path in (tmp_path / "cluster").iterdir()) == names
    for name in names:
        with Image.open(tmp_path / "cluster" / name) as mine, Image.open(tmp_path / "local" / name) as theirs:
            assert mine.mode == theirs.mode and np.array_equal(np.asarray(mine), np.asarray(theirs)), name
    with Image.open(tmp_path / "cluster" / "photo-4.png") as transparent:
        assert transparent.mode == "RGBA"
    local_lines = [line.replace("local", "cluster") for line in local[1].splitlines() if "swapped" in line]
    assert local_lines and [line for line in remote[1].splitlines() if "swapped" in line] == local_lines
    assert f"no faces found in {photos / 'photo-3.png'}; written unchanged" in remote[2]
    assert "images per second" in remote[1]


def test_a_photo_gives_the_photo_of_the_local_run(cluster, swap_models, photos, tmp_path, run_command):
    photo = photos / "photo-1.png"
    local = run_command("swap", photo, "--out", tmp_path / "local.png", *model_options(swap_models, "--device", "cpu"))
    remote = run_command(
        "swap",
        photo,
        "--out",
        tmp_path / "cluster.png",
        *model_options(swap_models, "--device", "cpu"),
        *cluster_options(),
    )

    assert local[0] == remote[0] == 0, remote[2]
    assert np.array_equal(pixels(tmp_path / "cluster.png"), pixels(tmp_path / "local.png"))
    assert sorted(path.name for path in tmp_path.iterdir()) == ["cluster.png", "local.png"]
    # One photo is one batch: the pool has one worker, whatever --workers allows.
    assert "1 image in " in remote[1] and " on 1 worker: " in remote[1], remote[1]


def test_the_identity_of_a_source_face_is_read_on_a_worker_as_locally(
    cluster, swap_models, photos, tmp_path, run_command
):
    (tmp_path / "encoder.onnx").write_bytes(identity_encoder_model())
    identity = ["--source", photos / "photo-0.png", "--encoder", tmp_path / "encoder.onnx"]
    options = [
        option
        for option in model_options(swap_models, "--device", "cpu")
        if not option.endswith("latent.npy") and option != "--latent"
    ]
    local = run_command("swap", photos / "photo-1.png", "--out", tmp_path / "local.png", *options, *identity)
    remote = run_command(
        "swap", photos / "photo-1.png", "--out", tmp_path / "cluster.png", *options, *identity, *cluster_options()
    )

    assert local[0] == remote[0] == 0, remote[2]
    assert np.array_equal(pixels(tmp_path / "cluster.png"), pixels(tmp_path / "local.png"))
    # The faces were swapped at all: the tint swapper recolours them by the latent.
    assert not np.array_equal(pixels(tmp_path / "cluster.png"), pixels(photos / "photo-1.png"))


@pytest.mark.parametrize("loop", [0, 2, None], ids=["for ever", "twice", "played once"])
def test_an_animated_image_gives_the_frames_and_loop_of_the_local_run(
    cluster, swap_models, tmp_path, run_command, loop
):
    frames = [Image.fromarray(rgb) for rgb in moving_square(6)]
    looping = {} if loop is None else {"loop": loop}
    frames[0].save(tmp_path / "moving.gif", save_all=True, append_images=frames[1:], duration=200, **looping)

    local = run_command(
        "swap", tmp_path / "moving.gif", "--out", tmp_path / "local.gif", *model_options(swap_models, "--device", "cpu")
    )
    remote = run_command(
        "swap",
        tmp_path / "moving.gif",
        "--out",
        tmp_path / "cluster.gif",
        *model_options(swap_models, "--device", "cpu"),
        *cluster_options("--segment-seconds", "0.3"),
    )

    assert local[0] == remote[0] == 0, remote[2]
    expected, got = video_facts(tmp_path / "local.gif"), video_facts(tmp_path / "cluster.gif")
    assert got.frames == expected.frames == 6 and got.timestamps == expected.timestamps
    # The local run writes the GIF through Pillow, the cluster's join through FFmpeg: their palettes differ.
    for mine, theirs in zip(got.pictures, expected.pictures, strict=True):
        assert np.abs(mine.astype(int) - theirs).mean() <= 4
    with Image.open(tmp_path / "local.gif") as theirs, Image.open(tmp_path / "cluster.gif") as mine:
        assert mine.info.get("loop") == theirs.info.get("loop") == loop


def test_an_animated_image_whose_transparency_a_cluster_run_loses_says_so(cluster, swap_models, tmp_path, run_command):
    frames = []
    for rgb in moving_square(4):
        rgba = np.dstack([rgb, np.full(rgb.shape[:2], 255, np.uint8)])
        rgba[:8, :8, 3] = 0
        frames.append(Image.fromarray(rgba))
    frames[0].save(tmp_path / "moving.gif", save_all=True, append_images=frames[1:], duration=200, disposal=2)

    status, _, errors = run_command(
        "swap",
        tmp_path / "moving.gif",
        "--out",
        tmp_path / "cluster.gif",
        *model_options(swap_models, "--device", "cpu"),
        *cluster_options(),
    )

    assert status == 0, errors
    assert (
        f"tessaro: warning: a cluster run writes the frames of {tmp_path / 'moving.gif'} without their transparency; "
        "swap it without --ray to keep it"
    ) in errors


@pytest.mark.parametrize(
    "segment_seconds", [pytest.param("1", id="segments of four frames"), pytest.param("100", id="one segment")]
)
def test_a_video_gives_the_frames_of_the_local_run_in_order(
    cluster, swap_models, clip, tmp_path, run_command, segment_seconds
):
    local = run_command("swap", clip, "--out", tmp_path / "local.mp4", *model_options(swap_models, "--device", "cpu"))
    remote = run_command(
        "swap",
        clip,
        "--out",
        tmp_path / "cluster.mp4",
        *model_options(swap_models, "--device", "cpu"),
        *cluster_options("--segment-seconds", segment_seconds),
    )

    assert local[0] == remote[0] == 0, remote[2]
    expected, got, source = (
        video_facts(tmp_path / "local.mp4"),
        video_facts(tmp_path / "cluster.mp4"),
        video_facts(clip),
    )
    assert got.frames == expected.frames == source.frames
    assert (got.frame_rate, got.size, got.timestamps) == (expected.frame_rate, expected.size, expected.timestamps)
    assert got.audio_packets == expected.audio_packets == source.audio_packets
    for index, (mine, theirs) in enumerate(zip(got.pictures, expected.pictures, strict=True)):
        assert np.abs(mine.astype(int) - theirs).mean() < MEAN_LEVELS, f"frame {index}"
    assert [line for line in remote[1].splitlines() if "swapped" in line] == [
        line.replace("local", "cluster") for line in local[1].splitlines() if "swapped" in line
    ]
    # Nothing of the segments is left beside the output.
    assert sorted(path.name for path in tmp_path.iterdir()) == ["cluster.mp4", "local.mp4"]
    # A worker a segment at most.
    assert f" on {'1 worker' if segment_seconds == '100' else f'{WORKERS} workers'}: " in remote[1], remote[1]


def test_a_photo_that_cannot_be_read_leaves_the_others_written_and_fails_the_run_naming_it(
    cluster, swap_models, photos, tmp_path, run_command
):
    folder = tmp_path / "photos"
    folder.mkdir()
    for path in photos.iterdir():
        (folder / path.name).write_bytes(path.read_bytes())
    damaged = (folder / "photo-2.png").read_bytes()
    (folder / "photo-2.png").write_bytes(damaged[: len(damaged) // 2])

    status, _, err = run_command(
        "swap", folder, "--out", tmp_path / "out", *model_options(swap_models, "--device", "cpu"), *cluster_options()
    )

    assert status == 1
    assert f"tessaro: warning: cannot read {folder / 'photo-2.png'}: " in err
    assert err.splitlines()[-1] == (
        f"tessaro: error: 1 of 5 images not written (each is said above): {folder / 'photo-2.png'}"
    )
    written = sorted(path.name for path in (tmp_path / "out").iterdir())
    assert written == sorted(set(photos_names(folder)) - {"photo-2.png"})
    # What was written is whole.
    assert all(pixels(tmp_path / "out" / name).size for name in written)


def photos_names(folder) -> list[str]:
    return sorted(path.name for path in folder.iterdir())


def test_the_command_starts_a_ray_instance_of_its_own(swap_models, photos, tmp_path):
    environment = {name: value for name, value in os.environ.items() if not name.startswith(("TESSARO_", "RAY_"))}
    if use_standins_where_needed():
        environment["PYTHONPATH"] = os.pathsep.join(filter(None, [str(STANDINS), environment.get("PYTHONPATH")]))

    finished = subprocess.run(
        [
            sys.executable,
            "-m",
            "tessaro",
            "swap",
            photos,
            "--out",
            tmp_path / "out",
            *model_options(swap_models, "--device", "cpu"),
            "--ray",
            "--workers",
            "1",
            "--quiet",
        ],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=180,
    )

    assert finished.returncode == 0, finished.stderr
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == sorted(path.name for path in photos.iterdir())
    # Quiet: only the warning for the photo without a face, and none of Ray's lines but its warnings and errors.
    assert finished.stdout == ""
    lines = finished.stderr.splitlines()
    assert [line for line in lines if line.startswith("tessaro:")] == [
        f"tessaro: warning: no faces found in {photos / 'photo-3.png'}; written unchanged"
    ]
    assert not [line for line in lines if " INFO " in line or "Progress bars disabled" in line], lines


def test_an_animated_image_in_a_folder_is_refused_by_name_and_the_stills_written(
    cluster, swap_models, photos, tmp_path, run_command
):
    folder = tmp_path / "photos"
    folder.mkdir()
    still = sorted(photos.iterdir())[0]
    (folder / still.name).write_bytes(still.read_bytes())
    frames = [Image.fromarray(picture(64, 48, [(8 + 4 * index, 8, 24)])) for index in range(3)]
    frames[0].save(folder / "clip.gif", save_all=True, append_images=frames[1:], duration=100, loop=0)

    status, _, err = run_command(
        "swap", folder, "--out", tmp_path / "out", *model_options(swap_models, "--device", "cpu"), *cluster_options()
    )

    assert status == 1
    assert (
        f"tessaro: warning: {folder / 'clip.gif'} has 3 frames, and a cluster run swaps still images: swap it "
        "without --ray, which writes every frame; not written"
    ) in err
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == [still.name]
