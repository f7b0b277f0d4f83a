"""Input the command cannot work with: one line saying what is wrong, a non-zero exit, no traceback, nothing written."""

from __future__ import annotations

import struct
import zlib

import numpy as np
import pytest

from media_files import picture, write_picture, write_video
from models import detector_model, model_with_inputs, model_with_outputs, swapper_model

FAILURE, USAGE = 1, 2


@pytest.fixture
def files(tmp_path, models):
    """A photo, a video, a text file, latents of the wrong kinds, a damaged photo and an empty folder."""
    write_picture(tmp_path / "photo.png", picture(64, 48, [(8, 8, 24)]))
    write_video(tmp_path / "clip.mp4", [picture(64, 48, [(8, 8, 24)])] * 2)
    (tmp_path / "notes.txt").write_text("not a picture\n")
    np.save(tmp_path / "short.npy", np.zeros(300, dtype=np.float32))
    np.save(tmp_path / "wide.npy", np.zeros((2, 256), dtype=np.float32))
    np.save(tmp_path / "words.npy", np.array(["a"] * 512))
    latent_with_nan = np.zeros(512, dtype=np.float32)
    latent_with_nan[3] = np.nan
    np.save(tmp_path / "nan.npy", latent_with_nan)
    photo = (tmp_path / "photo.png").read_bytes()
    (tmp_path / "cut.png").write_bytes(photo[: len(photo) // 2])
    (tmp_path / "empty").mkdir()
    (tmp_path / "other").mkdir()
    write_picture(tmp_path / "other" / "photo.jpg", picture(64, 48, []))
    (tmp_path / "photo.faces.png").write_bytes(photo)
    (tmp_path / "junk.onnx").write_bytes(b"not a model")
    (tmp_path / "link.png").symlink_to("photo.png")
    (tmp_path / "bomb.png").write_bytes(png_header(100_000, 100_000))
    (tmp_path / "damaged.png").write_bytes(photo[:8] + bytes(len(photo) - 8))
    (tmp_path / "text.png").write_text("not a picture\n")
    # Its index is at its end, as most writers put it.
    video = (tmp_path / "clip.mp4").read_bytes()
    (tmp_path / "cut.mp4").write_bytes(video[: len(video) // 2])
    return tmp_path


def png_header(width: int, height: int) -> bytes:
    """A PNG that claims `width` × `height` pixels, as a decompression bomb does, with hardly any data."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"")) + chunk(b"IEND", b"")


def swap_options(models, **replaced) -> list[str]:
    """The swap options of the generated models, some replaced (None drops one)."""
    options = {"--detector": models.detector, "--swapper": models.swapper, "--latent": models.latent, "--device": "cpu"}
    options.update({f"--{name.replace('_', '-')}": value for name, value in replaced.items()})
    return [str(part) for name, value in options.items() if value is not None for part in (name, value)]


# (arguments as a function of the folder of files and the models, exit status, the line after "tessaro: error: ").
SWAP_ERRORS = {
    "missing input": (
        lambda f, m: ["missing.png", "--out", "out.png", *swap_options(m)],
        FAILURE,
        "no such file or folder: missing.png",
    ),
    "not an image or a video": (
        lambda f, m: ["notes.txt", "--out", "out.png", *swap_options(m)],
        FAILURE,
        "notes.txt is neither an image nor a video",
    ),
    "output is the input": (
        lambda f, m: ["photo.png", "--out", f"{f}/photo.png", *swap_options(m)],
        FAILURE,
        "--out {f}/photo.png is the input image itself, which the swap would overwrite: choose another path",
    ),
    "output is a link to the input": (
        lambda f, m: ["photo.png", "--out", "link.png", *swap_options(m)],
        FAILURE,
        "--out link.png is the input image itself, which the swap would overwrite: choose another path",
    ),
    "output folder holds the input": (
        lambda f, m: ["photo.png", "--out", ".", *swap_options(m)],
        FAILURE,
        "--out photo.png is the input image itself, which the swap would overwrite: choose another path",
    ),
    "output video is the input": (
        lambda f, m: ["clip.mp4", "--out", f"{f}/clip.mp4", *swap_options(m)],
        FAILURE,
        "--out {f}/clip.mp4 is the input video itself, which the swap would overwrite: choose another path",
    ),
    "output folder is the input folder": (
        lambda f, m: ["empty", "--out", "empty/", *swap_options(m)],
        FAILURE,
        "--out empty is the input folder itself, which the swap would overwrite: choose another path",
    ),
    "output image format unknown": (
        lambda f, m: ["photo.png", "--out", "out.xyz", *swap_options(m)],
        FAILURE,
        "cannot write out.xyz: no image format to write is known by the suffix '.xyz'; use .png or .jpg",
    ),
    "output video format unknown": (
        lambda f, m: ["clip.mp4", "--out", "clip.xyz", *swap_options(m)],
        FAILURE,
        "cannot write clip.xyz: no video format is known by the suffix '.xyz'; use .mp4, .mkv or .mov",
    ),
    "an image of more pixels than read at most": (
        lambda f, m: ["bomb.png", "--out", "out.png", *swap_options(m)],
        FAILURE,
        "bomb.png has 100000 × 100000 pixels (10000 megapixels), more than the 100 megapixels read at most; "
        "--max-megapixels raises the limit",
    ),
    "an image over a lower limit": (
        lambda f, m: ["photo.png", "--out", "out.png", "--max-megapixels", "0.001", *swap_options(m)],
        FAILURE,
        "photo.png has 64 × 48 pixels (0 megapixels), more than the 0.001 megapixels read at most; "
        "--max-megapixels raises the limit",
    ),
    "a limit of no pixels": (
        lambda f, m: ["photo.png", "--out", "out.png", "--max-megapixels", "0", *swap_options(m)],
        USAGE,
        "argument --max-megapixels: 0 is not a positive number of megapixels (see tessaro swap --help)",
    ),
    "a GPU that is not there": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, device="cuda:3")],
        FAILURE,
        # The CuPy stand-in has two devices.
        "--device cuda:3: there is no CUDA device 3 here (cuda:0 to cuda:1)",
    ),
    "ONNX Runtime without its CUDA provider": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, device="cuda:0")],
        FAILURE,
        "--device cuda:0: this ONNX Runtime has no CUDA provider (its CPU build is installed): install tessaro's "
        "GPU extra (pip install 'tessaro[cuda12]', or 'tessaro[cuda13]' for CUDA 13), or give --device cpu",
    ),
    "a damaged photo": (
        lambda f, m: ["damaged.png", "--out", "out.png", *swap_options(m)],
        FAILURE,
        "cannot read damaged.png: Pillow does not find a PNG image in it (its content is damaged or of another kind)",
    ),
    "text named as a photo": (
        lambda f, m: ["text.png", "--out", "out.png", *swap_options(m)],
        FAILURE,
        "cannot read text.png: Pillow does not find a PNG image in it (its content is damaged or of another kind)",
    ),
    "a video cut short before its index": (
        lambda f, m: ["cut.mp4", "--out", "out.mp4", *swap_options(m)],
        FAILURE,
        "cannot read cut.mp4: invalid data found when processing input",
    ),
    "a video into an image": (
        lambda f, m: ["clip.mp4", "--out", "clip.png", *swap_options(m)],
        FAILURE,
        "cannot write clip.png: a .png file holds one image, not a video; write a .mp4, .mkv or .mov file",
    ),
    "an image format that holds no colour image, .xbm": (
        lambda f, m: ["photo.png", "--out", "out.xbm", *swap_options(m)],
        FAILURE,
        "cannot write out.xbm: Pillow cannot write a colour image as XBM (cannot write mode RGB as XBM)",
    ),
    "an image format that holds no colour image, .msp": (
        lambda f, m: ["photo.png", "--out", "out.msp", *swap_options(m)],
        FAILURE,
        "cannot write out.msp: Pillow cannot write a colour image as MSP (cannot write mode RGB as MSP)",
    ),
    "an image format that holds no colour image, .palm": (
        lambda f, m: ["photo.png", "--out", "out.palm", *swap_options(m)],
        FAILURE,
        "cannot write out.palm: Pillow cannot write a colour image as PALM (cannot write mode RGB as Palm)",
    ),
    "an image format that holds no colour image, .blp": (
        lambda f, m: ["photo.png", "--out", "out.blp", *swap_options(m)],
        FAILURE,
        "cannot write out.blp: Pillow cannot write a colour image as BLP (unsupported BLP image mode)",
    ),
    "an image format that holds no colour image, .h5": (
        lambda f, m: ["photo.png", "--out", "out.h5", *swap_options(m)],
        FAILURE,
        "cannot write out.h5: Pillow cannot write a colour image as HDF5 (HDF5 save handler not installed)",
    ),
    "an image format that holds no colour image, .grib": (
        lambda f, m: ["photo.png", "--out", "out.grib", *swap_options(m)],
        FAILURE,
        "cannot write out.grib: Pillow cannot write a colour image as GRIB (GRIB save handler not installed)",
    ),
    "an image format that holds no colour image, .bufr": (
        lambda f, m: ["photo.png", "--out", "out.bufr", *swap_options(m)],
        FAILURE,
        "cannot write out.bufr: Pillow cannot write a colour image as BUFR (BUFR save handler not installed)",
    ),
    "sound the output cannot hold": (
        lambda f, m: ["clip.mp4", "--out", "clip.webm", *swap_options(m)],
        FAILURE,
        "cannot copy the sound of clip.mp4 (aac) unchanged into a .webm file: write a .mp4 file",
    ),
    "source missing": (
        lambda f, m: [
            "photo.png",
            "--out",
            "out.png",
            "--encoder",
            "junk.onnx",
            *swap_options(m, latent=None, source="none.png"),
        ],
        FAILURE,
        "no such file: none.png",
    ),
    "folder without images": (
        lambda f, m: ["empty", "--out", "out", *swap_options(m)],
        FAILURE,
        "no images in the folder empty",
    ),
    "latent missing": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, latent="none.npy")],
        FAILURE,
        "no such file: none.npy (the latent)",
    ),
    "latent too short": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, latent="short.npy")],
        FAILURE,
        "the latent in short.npy has shape (300,): a latent is 512 values",
    ),
    "latent of two rows": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, latent="wide.npy")],
        FAILURE,
        "the latent in wide.npy has shape (2, 256): a latent is 512 values",
    ),
    "latent of words": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, latent="words.npy")],
        FAILURE,
        "the latent in words.npy holds values of type <U1, not 512 numbers",
    ),
    "latent not finite": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, latent="nan.npy")],
        FAILURE,
        "the latent in nan.npy holds values that are not finite (NaN or infinity)",
    ),
    "latent not a .npy file": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, latent="notes.txt")],
        FAILURE,
        "notes.txt is not a NumPy .npy file of 512 values",
    ),
    "latent unreadable": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, latent="empty")],
        FAILURE,
        "cannot read empty: is a directory",
    ),
    "detector missing": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, detector="none.onnx")],
        FAILURE,
        "no such file: none.onnx (the face detector)",
    ),
    "detector not a model": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, detector="junk.onnx")],
        FAILURE,
        "cannot use junk.onnx as the face detector: [ONNXRuntimeError] : 7 : "
        "INVALID_PROTOBUF : Failed to load model because protobuf parsing failed.",
    ),
    "image damaged": (
        lambda f, m: ["cut.png", "--out", "out.png", *swap_options(m)],
        FAILURE,
        "cannot read cut.png: image file is truncated",
    ),
    "no detector given": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, detector=None)],
        USAGE,
        "no face detector given: pass --detector MODEL.onnx or set TESSARO_DETECTOR",
    ),
    "no swapper given": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, swapper=None)],
        USAGE,
        "no face swap model given: pass --swapper MODEL.onnx or set TESSARO_SWAPPER",
    ),
    "source without encoder": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, latent=None, source="photo.png")],
        USAGE,
        "--source needs an identity encoder: pass --encoder MODEL.onnx or set TESSARO_ENCODER",
    ),
    "no output": (
        lambda f, m: ["photo.png", *swap_options(m)],
        USAGE,
        "the following arguments are required: --out (see tessaro swap --help)",
    ),
    "two identities": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, source="photo.png")],
        USAGE,
        "argument --source: not allowed with argument --latent (see tessaro swap --help)",
    ),
    "threshold of 0": (
        lambda f, m: ["photo.png", "--out", "out.png", "--threshold", "0", *swap_options(m)],
        USAGE,
        "argument --threshold: 0 is not above 0 and at most 1 (see tessaro swap --help)",
    ),
    "threshold out of range": (
        lambda f, m: ["photo.png", "--out", "out.png", "--threshold", "2", *swap_options(m)],
        USAGE,
        "argument --threshold: 2 is not above 0 and at most 1 (see tessaro swap --help)",
    ),
    "device unknown": (
        lambda f, m: ["photo.png", "--out", "out.png", *swap_options(m, device="gpu")],
        USAGE,
        "argument --device: 'gpu' is not a device: use cuda, cuda:N or cpu (see tessaro swap --help)",
    ),
    "tensorrt on the cpu": (
        lambda f, m: ["photo.png", "--out", "out.png", "--backend", "trt", *swap_options(m)],
        USAGE,
        "--backend trt runs on a GPU: give --device cuda or cuda:N",
    ),
    "no batch": (
        lambda f, m: ["photo.png", "--out", "out.png", "--batch-frames", "0", *swap_options(m)],
        USAGE,
        "argument --batch-frames: 0 is not at least 1 (see tessaro swap --help)",
    ),
}

DETECT_ERRORS = {
    "a video": (lambda f, m: ["photo.png", "clip.mp4"], FAILURE, "clip.mp4 is a video; tessaro detect takes images"),
    "folder without images": (lambda f, m: ["empty"], FAILURE, "no images in the folder empty"),
    "output is a file": (
        lambda f, m: ["photo.png", "--out", "notes.txt"],
        FAILURE,
        "--out notes.txt is a file: give a folder",
    ),
    "two images of one name": (
        lambda f, m: ["photo.png", "other/photo.jpg"],
        FAILURE,
        "photo.png and other/photo.jpg would both be written as photo.faces.json: "
        "detect them into different --out folders",
    ),
    "results over an input": (
        lambda f, m: ["photo.png", "photo.faces.png", "--out", "."],
        FAILURE,
        "the results would overwrite the input photo.faces.png: choose another --out folder",
    ),
    "a damaged photo": (
        lambda f, m: ["damaged.png"],
        FAILURE,
        "cannot read damaged.png: Pillow does not find a PNG image in it (its content is damaged or of another kind)",
    ),
    "no input": (lambda f, m: [], USAGE, "the following arguments are required: INPUT (see tessaro detect --help)"),
}


def check_refused(run_command, files, case, subcommand: str, *options) -> None:
    arguments, status, message = case
    before = sorted(path.name for path in files.rglob("*"))

    code, out, err = run_command(subcommand, *arguments(files, files), *options)

    assert (code, out, err) == (status, "", f"tessaro: error: {message.format(f=files)}\n")
    assert sorted(path.name for path in files.rglob("*")) == before


@pytest.mark.parametrize("case", SWAP_ERRORS.values(), ids=SWAP_ERRORS.keys())
def test_swap_refuses_with_one_line_and_writes_nothing(files, models, run_command, monkeypatch, case):
    monkeypatch.chdir(files)
    arguments, status, message = case
    check_refused(run_command, files, (lambda f, _: arguments(f, models), status, message), "swap")


@pytest.mark.parametrize("case", DETECT_ERRORS.values(), ids=DETECT_ERRORS.keys())
def test_detect_refuses_with_one_line_and_writes_nothing(files, models, run_command, monkeypatch, case):
    monkeypatch.chdir(files)
    check_refused(run_command, files, case, "detect", "--detector", models.detector, "--device", "cpu")


@pytest.mark.parametrize(
    "option, model, role, lacks",
    [
        pytest.param(
            "--detector",
            swapper_model(),
            "face detector",
            "it takes 2 inputs ((N, 3, 128, 128), (N, 512)), where a face detector takes one batch of images "
            "(1, 3, height, width)",
            id="a swapper as the detector",
        ),
        pytest.param(
            "--swapper",
            detector_model(9),
            "face swap model",
            "it takes 1 input ((1, 3, 640, 640)), where a face swap model takes two inputs: the faces (faces, 3, "
            "height, width) and the identities (faces, 512)",
            id="a detector as the swapper",
        ),
        pytest.param(
            "--detector",
            detector_model(6),
            "face detector",
            "it gives 6 outputs, scores and boxes for 3 strides but no landmarks, where tessaro needs the five "
            "landmarks of each face (a detector of 9 or 15 outputs)",
            id="a detector without landmarks",
        ),
        pytest.param(
            "--detector",
            model_with_outputs(9),
            "face detector",
            "its output 1 has 640 values per anchor, where a face detector's scores have 1",
            id="nine outputs of the wrong shapes",
        ),
        pytest.param(
            "--detector",
            model_with_outputs(4),
            "face detector",
            "it gives 4 outputs, where a face detector gives 6, 9, 10 or 15: scores, boxes and, with landmarks, "
            "five points for each of its strides",
            id="a count of outputs no detector has",
        ),
        pytest.param(
            "--swapper",
            model_with_inputs({"target": ["N", 3, 128, 128]}, outputs=1),
            "face swap model",
            "it takes 1 input ((N, 3, 128, 128)), where a face swap model takes two inputs: the faces (faces, 3, "
            "height, width) and the identities (faces, 512)",
            id="a swapper with one input",
        ),
        pytest.param(
            "--swapper",
            swapper_model(input_shape=["N", 3, "H", "W"]),
            "face swap model",
            "its faces have no fixed size ((N, 3, H, W)), where a face swap model takes faces of one size",
            id="a swapper of symbolic size",
        ),
        pytest.param(
            "--encoder",
            model_with_outputs(1, input_shape=(1, 3, 112, 112)),
            "identity encoder",
            "it gives 1 output ((1, 3, 112, 112)), where an identity encoder gives 512 values per face (faces, 512)",
            id="an encoder of images",
        ),
        pytest.param(
            "--encoder",
            model_with_inputs({"faces": ["N", 3, 112, 112], "other": ["N", 512]}, outputs=1),
            "identity encoder",
            "it takes 2 inputs ((N, 3, 112, 112), (N, 512)), where an identity encoder takes one batch of faces "
            "(faces, 3, height, width)",
            id="an encoder of two inputs",
        ),
    ],
)
def test_a_model_of_the_wrong_kind_is_refused_in_one_line_naming_what_it_lacks(
    tmp_path, models, run_command, option, model, role, lacks
):
    write_picture(tmp_path / "photo.png", picture(64, 48, [(8, 8, 24)]))
    (tmp_path / "wrong.onnx").write_bytes(model)
    swap = ["swap", tmp_path / "photo.png", "--out", tmp_path / "out.png", *models.options()]
    if option == "--encoder":
        swap = [*swap[:4], "--source", tmp_path / "photo.png", *models.options()[:4], "--device", "cpu"]
    command = [*swap, option, tmp_path / "wrong.onnx"]

    status, out, err = run_command(*command)

    assert (status, out) == (1, "")
    assert err == f"tessaro: error: cannot use {tmp_path / 'wrong.onnx'} as the {role}: {lacks}\n"
    assert not (tmp_path / "out.png").exists()
