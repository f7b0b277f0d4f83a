"""The scripts of examples/ run as a user runs them, and do what they say."""

from __future__ import annotations

import sys

import numpy as np
from PIL import Image

from media_files import portrait, write_picture
from models import identity_encoder_model
from repository import REPOSITORY

EXAMPLES = REPOSITORY / "examples"


def test_find_faces_prints_the_face_of_the_portrait(tmp_path, face_models, testdata, run_process):
    printed = run_process(
        sys.executable,
        EXAMPLES / "find_faces.py",
        face_models.detector,
        testdata / "portrait_newton.png",
        "--device",
        "cpu",
    )

    assert printed.returncode == 0, printed.stderr
    assert [line for line in printed.stdout.splitlines() if line.startswith("face ")][0].startswith("face 1: score 0.")


def test_an_identity_saved_from_a_photo_swaps_a_photo(tmp_path, face_models, testdata, run_process):
    write_picture(tmp_path / "photo.png", portrait(testdata))
    (tmp_path / "encoder.onnx").write_bytes(identity_encoder_model())

    saved = run_process(
        sys.executable,
        EXAMPLES / "identity_from_photo.py",
        face_models.detector,
        tmp_path / "encoder.onnx",
        testdata / "portrait_gauss.png",
        tmp_path / "identity.npy",
        "--device",
        "cpu",
    )
    swapped = run_process(
        sys.executable,
        EXAMPLES / "swap_photo.py",
        face_models.detector,
        face_models.swapper,
        tmp_path / "identity.npy",
        tmp_path / "photo.png",
        tmp_path / "out.png",
        "--device",
        "cpu",
    )

    assert saved.returncode == 0, saved.stderr
    latent = np.load(tmp_path / "identity.npy")
    assert latent.shape == (512,) and abs(np.linalg.norm(latent) - 1) < 1e-5
    assert swapped.returncode == 0, swapped.stderr
    assert swapped.stdout.splitlines()[-1] == f"faces swapped: 1; written to {tmp_path / 'out.png'}"
    after = np.asarray(Image.open(tmp_path / "out.png"))
    assert after.shape == (144, 256, 3) and not np.array_equal(after, portrait(testdata))
