"""`tessaro swap` on an image, a folder and a video, run in-process with the trained detector and the generated
swapper, which writes the latent's first value into the red channel of each face: that red where the faces
are, the rest of each picture, and the video's timing, size and sound as they were."""

from __future__ import annotations

import contextlib
import io
import re

import av
import cupy as cp
import numpy as np
import pytest
from PIL import Image, ImageCms, ImageSequence

import tessaro.faces
from media_files import PORTRAIT_FACE, picture, portrait, video_facts, write_picture, write_video
from models import identity_encoder_model
from tessaro.detection import OnnxDetector

SET_UP_DONE = "initialized successfully."
PER_FRAME_LINE = "TrtFaceDetection: Running forward pass..."
# Video frames: 192 pixels of the portrait's 256, from these columns, so that the face moves right.
FRAME_WIDTH = 192
FRAME_LEFTS = (64, 48, 32)
# Columns of every frame that no face's crop reaches.
UNTOUCHED = slice(165, None)


def face_box(left: int = 0) -> tuple[float, float, float, float]:
    x1, y1, x2, y2 = PORTRAIT_FACE
    return x1 - left, y1, x2 - left, y2


def assert_swapped(
    before: np.ndarray, after: np.ndarray, box, models, untouched=UNTOUCHED, lossy: bool = False
) -> None:
    """The red channel changed where the face is, to the swapper's value at its centre; green and blue kept; the
    columns `untouched` as they were (for a re-encoded video frame: within what the encoding changes)."""
    red_change = np.abs(after[..., 0].astype(int) - before[..., 0])
    rows, columns = np.nonzero(red_change > 40)
    x1, y1, x2, y2 = box
    assert x1 < columns.mean() < x2 and y1 < rows.mean() < y2
    centre = after[round((y1 + y2) / 2), round((x1 + x2) / 2)]
    assert abs(int(centre[0]) - round(models.red * 255)) <= (8 if lossy else 2)
    inside = (slice(round(y1), round(y2)), slice(round(x1), round(x2)))
    assert np.abs(after[inside][..., 1:].astype(int) - before[inside][..., 1:]).mean() <= (6 if lossy else 3)
    kept = np.abs(after[:, untouched].astype(int) - before[:, untouched])
    assert kept.mean() <= 2 if lossy else kept.max() == 0


def test_an_image_gets_its_face_swapped_and_the_set_up_is_shown_with_verbose(
    tmp_path, face_models, testdata, run_command
):
    before = portrait(testdata)
    write_picture(tmp_path / "photo.png", before)
    swap = ["swap", tmp_path / "photo.png", "--out", tmp_path / "out.png", *face_models.options()]

    status, out, err = run_command(*swap)
    verbose = run_command(*swap, "--verbose")

    assert (status, err) == (0, "")
    assert out == f"{tmp_path / 'out.png'}: 1 face swapped\n"
    assert verbose[0] == 0 and verbose[1].count(SET_UP_DONE) == 2
    assert verbose[1].splitlines()[-1] == out.strip()
    after = np.asarray(Image.open(tmp_path / "out.png"))
    assert after.shape == before.shape
    assert_swapped(before, after, face_box(), face_models, untouched=slice(200, None))


def test_an_image_without_faces_is_written_unchanged_with_a_warning(tmp_path, face_models, run_command):
    before = picture(96, 64, [])
    write_picture(tmp_path / "empty.png", before)

    status, out, err = run_command(
        "swap", tmp_path / "empty.png", "--out", tmp_path / "out.jpg", "--quiet", *face_models.options()
    )

    assert (status, out) == (0, "")
    assert err == (
        f"tessaro: warning: no faces found in {tmp_path / 'empty.png'}; written unchanged to {tmp_path / 'out.jpg'}\n"
    )
    assert np.abs(np.asarray(Image.open(tmp_path / "out.jpg")).astype(int) - before).max() <= 2


def test_a_folder_gives_a_folder_of_the_same_names(tmp_path, face_models, testdata, run_command):
    photos = tmp_path / "photos"
    (photos / "nested").mkdir(parents=True)
    face = portrait(testdata)
    pictures = {"a.png": face, "b.png": np.ascontiguousarray(face[:, 40:]), "c.png": picture(96, 64, [])}
    for name, rgb in pictures.items():
        write_picture(photos / name, rgb)
    (photos / "notes.txt").write_text("not a picture")

    status, out, err = run_command("swap", photos, "--out", tmp_path / "swapped", *face_models.options())

    assert status == 0
    assert err == (
        f"tessaro: warning: 1 file that is not an image and 1 sub-folder in {photos} skipped: a folder run reads "
        "the images in it alone\n"
        f"tessaro: warning: no faces found in {photos / 'c.png'}; written unchanged\n"
    )
    assert out.splitlines()[-1] == f"{tmp_path / 'swapped'}: 3 images, 2 faces swapped"
    assert sorted(path.name for path in (tmp_path / "swapped").iterdir()) == ["a.png", "b.png", "c.png"]
    swapped = {name: np.asarray(Image.open(tmp_path / "swapped" / name)) for name in pictures}
    assert_swapped(pictures["a.png"], swapped["a.png"], face_box(), face_models, untouched=slice(200, None))
    assert_swapped(pictures["b.png"], swapped["b.png"], face_box(40), face_models, untouched=slice(160, None))
    np.testing.assert_array_equal(swapped["c.png"], pictures["c.png"])


def moving_face(testdata) -> list[np.ndarray]:
    """The face moving right frame by frame, then a black frame."""
    face = portrait(testdata)
    frames = [np.ascontiguousarray(face[:, left : left + FRAME_WIDTH]) for left in FRAME_LEFTS]
    return [*frames, np.zeros_like(frames[0])]


@pytest.mark.parametrize("batch_frames", ["1", "3"])
def test_a_video_keeps_its_frames_timing_size_and_sound(tmp_path, face_models, testdata, run_command, batch_frames):
    source = write_video(tmp_path / "clip.mp4", moving_face(testdata))

    status, out, err = run_command(
        "swap", source, "--out", tmp_path / "out.mp4", "--batch-frames", batch_frames, *face_models.options()
    )

    assert status == 0
    assert err == f"tessaro: warning: no faces found in 1 of the 4 frames of {source}; they are written unchanged\n"
    assert out.splitlines()[-1] == f"{tmp_path / 'out.mp4'}: 4 frames, 3 faces swapped"
    before, after = video_facts(source), video_facts(tmp_path / "out.mp4")
    assert (after.frames, after.frame_rate, after.size) == (before.frames, before.frame_rate, before.size)
    assert after.timestamps == before.timestamps
    assert before.audio_packets and after.audio_packets == before.audio_packets
    for left, decoded_before, decoded_after in zip(FRAME_LEFTS, before.pictures, after.pictures):
        assert_swapped(decoded_before, decoded_after, face_box(left), face_models, lossy=True)
    assert after.pictures[-1].max() <= 6
    assert sorted(path.name for path in tmp_path.iterdir()) == ["clip.mp4", "out.mp4"]


def test_an_interrupted_video_leaves_no_output(tmp_path, face_models, testdata, run_command, monkeypatch):
    source = write_video(tmp_path / "clip.mp4", moving_face(testdata))
    calls = []
    swap_frames = tessaro.faces.FaceSwapper.__call__

    def interrupted_on_the_second_batch(self, frames):
        calls.append(len(frames))
        if len(calls) == 2:
            raise KeyboardInterrupt
        return swap_frames(self, frames)

    monkeypatch.setattr(tessaro.faces.FaceSwapper, "__call__", interrupted_on_the_second_batch)

    status, out, err = run_command(
        "swap", source, "--out", tmp_path / "out.mp4", "--batch-frames", "2", "--quiet", *face_models.options()
    )

    assert (status, out, err) == (130, "", "tessaro: error: interrupted; nothing half-written is left behind\n")
    assert calls == [2, 2]
    assert sorted(path.name for path in tmp_path.iterdir()) == ["clip.mp4"]


def test_the_tensorrt_backend_swaps_as_onnx_runtime_builds_once_and_counts_the_per_frame_lines(
    tmp_path, face_models, testdata, run_command
):
    source = write_video(tmp_path / "clip.mp4", moving_face(testdata))
    engines = tmp_path / "engines"
    onnx = ["--out", tmp_path / "onnx.mp4", *face_models.options()]
    trt = [
        "--out",
        tmp_path / "trt.mp4",
        *face_models.options(),
        "--backend",
        "trt",
        "--device",
        "cuda:0",
        "--engine-dir",
        engines,
    ]

    onnx_status, onnx_out, _ = run_command("swap", source, *onnx)
    first_status, first_out, _ = run_command("swap", source, *trt)
    again_status, again_out, _ = run_command("swap", source, *trt)

    assert (onnx_status, first_status, again_status) == (0, 0, 0)
    assert (first_out.count("Building a TensorRT engine"), again_out.count("Building a TensorRT engine")) == (2, 0)
    assert PER_FRAME_LINE not in onnx_out
    summary = f'the models printed 4 lines while working, kept off the terminal: 4 × "{PER_FRAME_LINE}"'
    assert first_out.splitlines()[-1] == again_out.splitlines()[-1] == summary
    assert again_out.count(PER_FRAME_LINE) == 1
    assert len(list(engines.iterdir())) == 2
    assert onnx_out.splitlines()[-1] == f"{tmp_path / 'onnx.mp4'}: 4 frames, 3 faces swapped"
    assert first_out.splitlines()[-2] == f"{tmp_path / 'trt.mp4'}: 4 frames, 3 faces swapped"
    for onnx_frame, trt_frame in zip(
        video_facts(tmp_path / "onnx.mp4").pictures, video_facts(tmp_path / "trt.mp4").pictures, strict=True
    ):
        # The encoder's rounding differs with tiny differences in the faces found; the faces themselves agree.
        assert np.abs(onnx_frame.astype(int) - trt_frame).mean() <= 1


@pytest.mark.parametrize(
    "options, tiled",
    [
        pytest.param([], False, id="one pass a frame by default"),
        pytest.param(["--tiling", "auto"], True, id="tiles asked for"),
    ],
)
def test_a_videos_frames_are_read_in_one_pass_unless_tiles_are_asked_for(
    tmp_path, face_models, testdata, run_command, options, tiled
):
    # Frames twice the detector's input: large enough for tiles.
    frames = [np.asarray(Image.fromarray(frame).resize((1280, 1360))) for frame in moving_face(testdata)[:2]]
    source = write_video(tmp_path / "large.mp4", frames)

    status, out, _ = run_command(
        "swap", source, "--out", tmp_path / "out.mp4", *face_models.options(), "--backend", "trt",
        "--device", "cuda:0", "--engine-dir", tmp_path / "engines", *options,
    )  # fmt: skip

    assert status == 0
    passes = int(re.search(r"the models printed (\d+) lines? while working", out).group(1))
    assert (passes > len(frames)) is tiled and passes >= len(frames)


@pytest.fixture
def encoder(tmp_path):
    path = tmp_path / "encoder.onnx"
    path.write_bytes(identity_encoder_model())
    return path


def test_the_identity_of_a_source_face_is_the_encoders_latent_of_it(
    tmp_path, face_models, testdata, encoder, run_command
):
    write_picture(tmp_path / "target.png", np.ascontiguousarray(portrait(testdata)[:, 40:]))
    with Image.open(testdata / "portrait_gauss.png") as gauss:
        write_picture(tmp_path / "source.png", np.asarray(gauss.convert("RGB").resize((256, 326))))
    with contextlib.redirect_stdout(io.StringIO()):
        detector = OnnxDetector(model_path=str(face_models.detector), device="cpu")
        source = cp.asarray(np.ascontiguousarray(np.asarray(Image.open(tmp_path / "source.png"))[..., ::-1]))
        latent = tessaro.faces.IdentityEncoder(str(encoder), device="cpu").latent_from_image(detector, source)
    np.save(tmp_path / "latent.npy", cp.asnumpy(latent))
    options = [option for option in face_models.options() if option not in ("--latent", str(face_models.latent))]

    from_source = run_command(
        "swap",
        tmp_path / "target.png",
        "--out",
        tmp_path / "from_source.png",
        "--source",
        tmp_path / "source.png",
        "--encoder",
        encoder,
        *options,
    )
    from_latent = run_command(
        "swap",
        tmp_path / "target.png",
        "--out",
        tmp_path / "from_latent.png",
        "--latent",
        tmp_path / "latent.npy",
        *options,
    )

    assert (from_source[0], from_source[2], from_latent[0]) == (0, "", 0)
    assert SET_UP_DONE not in from_source[1]
    np.testing.assert_array_equal(
        np.asarray(Image.open(tmp_path / "from_source.png")), np.asarray(Image.open(tmp_path / "from_latent.png"))
    )
    # The tint swapper writes the latent's first value as red: the identity came through.
    red = np.asarray(Image.open(tmp_path / "from_source.png"))[55, 89, 0]
    assert abs(int(red) - float(latent[0]) * 255) <= 2


@pytest.mark.parametrize(
    ("source", "message"),
    [
        ("blank", "tessaro: error: no face found in {source} to take the identity from\n"),
        ("two faces", "tessaro: warning: 2 faces in {source}: the identity is taken from the most confident one\n"),
    ],
)
def test_a_source_with_no_face_or_several(tmp_path, face_models, testdata, encoder, run_command, source, message):
    face = portrait(testdata)
    pictures = {"blank": picture(96, 64, []), "two faces": np.concatenate([face, face[:, ::-1]], axis=1)}
    write_picture(tmp_path / "source.png", pictures[source])
    write_picture(tmp_path / "target.png", face)
    options = [option for option in face_models.options() if option not in ("--latent", str(face_models.latent))]

    status, _, err = run_command(
        "swap",
        tmp_path / "target.png",
        "--out",
        tmp_path / "out.png",
        "--source",
        tmp_path / "source.png",
        "--encoder",
        encoder,
        *options,
    )

    assert status == (1 if source == "blank" else 0)
    assert err == message.format(source=tmp_path / "source.png")
    assert (tmp_path / "out.png").exists() == (source != "blank")


def test_a_transparent_photo_keeps_its_alpha_channel(tmp_path, face_models, testdata, run_command):
    rgb = portrait(testdata)
    alpha = np.linspace(0, 255, rgb.shape[1]).astype(np.uint8)[None, :].repeat(rgb.shape[0], axis=0)
    Image.fromarray(np.dstack([rgb, alpha])).save(tmp_path / "photo.png")

    status, out, _ = run_command(
        "swap", tmp_path / "photo.png", "--out", tmp_path / "out.png", "--quiet", *face_models.options()
    )

    with Image.open(tmp_path / "out.png") as swapped:
        assert (status, swapped.mode) == (0, "RGBA")
        rgba = np.asarray(swapped)
    np.testing.assert_array_equal(rgba[..., 3], alpha)
    assert_swapped(rgb, rgba[..., :3], face_box(), face_models, untouched=slice(200, None))


def test_an_animated_gif_is_swapped_frame_by_frame(tmp_path, face_models, testdata, run_command):
    frames = [Image.fromarray(frame) for frame in moving_face(testdata)]
    frames[0].save(tmp_path / "clip.gif", save_all=True, append_images=frames[1:], duration=250, loop=0)

    status, out, err = run_command("swap", tmp_path / "clip.gif", "--out", tmp_path / "out.gif", *face_models.options())

    assert (status, err) == (
        0,
        "tessaro: warning: no faces found in 1 of the 4 frames of "
        f"{tmp_path / 'clip.gif'}; they are written unchanged\n",
    )
    assert out.splitlines()[-1] == f"{tmp_path / 'out.gif'}: 4 frames, 3 faces swapped"
    with Image.open(tmp_path / "out.gif") as swapped:
        assert swapped.n_frames == 4


def test_an_image_that_cannot_be_read_leaves_the_others_written_and_ends_the_run_naming_it(
    tmp_path, face_models, testdata, run_command
):
    photos = tmp_path / "photos"
    photos.mkdir()
    face = portrait(testdata)
    for name in ("a.png", "c.png"):
        write_picture(photos / name, face)
    (photos / "b.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"cut short")

    status, out, err = run_command("swap", photos, "--out", tmp_path / "swapped", *face_models.options())

    assert status == 1
    assert err.splitlines()[0].startswith(f"tessaro: warning: cannot read {photos / 'b.png'}: ")
    assert err.splitlines()[0].endswith("; not written")
    assert err.splitlines()[-1] == f"tessaro: error: 1 of 3 images not written (each is said above): {photos / 'b.png'}"
    assert out.splitlines()[-1] == f"{tmp_path / 'swapped'}: 2 images, 2 faces swapped"
    assert sorted(path.name for path in (tmp_path / "swapped").iterdir()) == ["a.png", "c.png"]


@pytest.mark.parametrize("subcommand", ["detect", "swap"])
def test_the_tensorrt_backend_works_on_the_gpu_it_is_given(tmp_path, face_models, testdata, run_command, subcommand):
    photo = tmp_path / "photo.png"
    write_picture(photo, portrait(testdata))
    device = ["--backend", "trt", "--device", "cuda:1", "--engine-dir", tmp_path / "engines"]
    if subcommand == "detect":
        command = ["detect", photo, "--out", tmp_path / "faces", "--detector", face_models.detector, *device]
    else:
        command = ["swap", photo, "--out", tmp_path / "swapped.png", *face_models.options(), *device]

    status, out, err = run_command(*command)

    assert (status, err) == (0, "")
    assert "1 face" in out


@pytest.mark.parametrize(
    "suffix, exact",
    [
        pytest.param(".png", True, id="PNG"),
        pytest.param(".tiff", True, id="TIFF"),
        pytest.param(".webp", False, id="WebP"),
        pytest.param(".tga", True, id="TGA"),
        pytest.param(".jp2", True, id="JPEG 2000"),
        pytest.param(".ico", True, id="ICO"),
        pytest.param(".gif", False, id="GIF, one transparent colour"),
        pytest.param(".avif", False, id="AVIF"),
    ],
)
def test_transparency_is_kept_in_every_format_that_holds_it(tmp_path, models, run_command, suffix, exact):
    # Square, as an icon is.
    rgba = np.dstack([picture(64, 64, [(8, 8, 24)]), np.full((64, 64), 255, dtype=np.uint8)])
    rgba[:, :16, 3] = 0
    Image.fromarray(rgba).save(tmp_path / "photo.png")

    status, _, err = run_command("swap", tmp_path / "photo.png", "--out", tmp_path / f"out{suffix}", *models.options())

    assert (status, err) == (0, "")
    with Image.open(tmp_path / f"out{suffix}") as swapped:
        alpha = np.asarray(swapped.convert("RGBA"))[..., 3]
    if exact:
        np.testing.assert_array_equal(alpha, rgba[..., 3])
    else:
        assert (alpha[:, :16] < 128).all() and (alpha[:, 16:] > 128).all()


def test_a_transparent_gif_stays_transparent(tmp_path, models, run_command):
    still = Image.fromarray(picture(64, 48, [(8, 8, 24)])).convert("P")
    still.info["transparency"] = 0
    still.save(tmp_path / "still.gif", transparency=0)

    status, _, _ = run_command("swap", tmp_path / "still.gif", "--out", tmp_path / "out.gif", *models.options())

    with Image.open(tmp_path / "still.gif") as before, Image.open(tmp_path / "out.gif") as after:
        wanted = np.asarray(before.convert("RGBA"))[..., 3]
        assert status == 0 and "transparency" in after.info
        np.testing.assert_array_equal(np.asarray(after.convert("RGBA"))[..., 3], wanted)


@pytest.mark.parametrize("suffix", [".jpg", ".png", ".webp", ".tiff"])
def test_the_colour_profile_and_exif_are_kept_with_the_orientation_reset(tmp_path, models, run_command, suffix):
    profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("LAB")).tobytes()
    exif = Image.Exif()
    exif[0x010F] = "tessaro tests"  # Make
    exif[0x0112] = 6  # turned a quarter: the pixels are stored sideways
    sideways = Image.fromarray(picture(48, 64, [(8, 8, 24)]))
    sideways.save(tmp_path / "photo.jpg", icc_profile=profile, exif=exif.tobytes(), quality=95)

    status, _, _ = run_command("swap", tmp_path / "photo.jpg", "--out", tmp_path / f"out{suffix}", *models.options())

    with Image.open(tmp_path / f"out{suffix}") as swapped:
        assert status == 0
        assert swapped.info.get("icc_profile") == profile
        kept = swapped.getexif()
        assert kept[0x010F] == "tessaro tests"
        assert kept.get(0x0112, 1) == 1
        # Upright: as the orientation said to turn them.
        assert swapped.size == (64, 48)


def test_a_video_cut_short_is_written_as_far_as_it_goes_with_a_warning_and_its_sound_as_long(
    tmp_path, models, run_command
):
    whole = write_video(tmp_path / "whole.mp4", [picture(64, 48, [(8, 8, 24)])] * 48)
    # Its index first, as a streaming site writes it, then cut in half as a download that stopped.
    with (
        av.open(str(whole)) as source,
        av.open(str(tmp_path / "front.mp4"), "w", options={"movflags": "faststart"}) as out,
    ):
        streams = {stream.index: out.add_stream_from_template(stream) for stream in source.streams}
        for packet in source.demux():
            if packet.size:
                packet.stream = streams[packet.stream_index]
                out.mux(packet)
    data = (tmp_path / "front.mp4").read_bytes()
    (tmp_path / "cut.mp4").write_bytes(data[: len(data) // 2])

    status, _, err = run_command("swap", tmp_path / "cut.mp4", "--out", tmp_path / "out.mp4", *models.options())

    written = video_facts(tmp_path / "out.mp4").frames
    assert status == 0 and 0 < written < 48
    assert (
        f"tessaro: warning: {tmp_path / 'cut.mp4'} holds {written} of the 48 frames its container declares: it is "
        f"cut short; the {written} frames there are written, the sound with them\n"
    ) in err
    with av.open(str(tmp_path / "out.mp4")) as out:
        video_end = written / 6
        sound = out.streams.audio[0]
        last_sound = max(float(packet.pts * packet.time_base) for packet in out.demux(sound) if packet.pts is not None)
    assert last_sound < video_end


def animation(path, frames: list[np.ndarray], **options) -> None:
    Image.fromarray(frames[0]).save(
        path, save_all=True, append_images=[Image.fromarray(frame) for frame in frames[1:]], **options
    )


def frames_of(path) -> tuple[int, list, object]:
    with Image.open(path) as image:
        durations = [frame.info.get("duration") for frame in ImageSequence.Iterator(image)]
        return image.n_frames, durations, image.info.get("loop")


def test_every_frame_and_page_of_a_folders_images_is_swapped_and_kept_with_its_timing(tmp_path, models, run_command):
    photos = tmp_path / "photos"
    photos.mkdir()
    pictures = [picture(64, 48, [(8 + 4 * index, 8, 24)]) for index in range(5)]
    durations = [100, 200, 300, 400, 100]
    animation(photos / "clip.gif", pictures, duration=durations, loop=0)
    animation(photos / "clip.png", pictures, duration=durations, loop=0)
    animation(photos / "pages.tiff", pictures[:3])
    write_picture(photos / "still.png", pictures[0])

    status, out, err = run_command("swap", photos, "--out", tmp_path / "swapped", *models.options())

    assert (status, err) == (0, "")
    assert out.splitlines()[-1].startswith(f"{tmp_path / 'swapped'}: 4 images, ")
    assert frames_of(tmp_path / "swapped" / "clip.gif") == (5, durations, 0)
    assert frames_of(tmp_path / "swapped" / "clip.png") == (5, [float(value) for value in durations], 0)
    assert frames_of(tmp_path / "swapped" / "pages.tiff")[0] == 3
    with Image.open(tmp_path / "swapped" / "clip.gif") as swapped:
        for index, frame in enumerate(ImageSequence.Iterator(swapped)):
            # The tint swapper leaves no red: each frame's own face was swapped.
            rgb = np.asarray(frame.convert("RGB"))
            x = 8 + 4 * index + 12
            assert rgb[20, x, 0] < 60 and pictures[index][20, x, 0] > 150


def test_a_single_animated_image_keeps_each_frames_time_and_its_loop_count(tmp_path, models, run_command):
    pictures = [picture(64, 48, [(8 + 4 * index, 8, 24)]) for index in range(4)]
    animation(tmp_path / "clip.gif", pictures, duration=[100, 100, 100, 100], loop=0)
    animation(tmp_path / "clip.png", pictures, duration=[100, 100, 100, 100], loop=0)

    gif = run_command("swap", tmp_path / "clip.gif", "--out", tmp_path / "out.gif", *models.options())
    png = run_command("swap", tmp_path / "clip.png", "--out", tmp_path / "out.png", *models.options())

    assert gif[0] == png[0] == 0
    assert frames_of(tmp_path / "out.gif") == (4, [100, 100, 100, 100], 0)
    assert frames_of(tmp_path / "out.png") == (4, [100.0, 100.0, 100.0, 100.0], 0)


def deep(grey: np.ndarray, mode: str) -> Image.Image:
    """`grey` (8 bits) as an image of the deep `mode`, its full range used: 16-bit, 32-bit integers or floats."""
    if mode == "I;16":
        return Image.fromarray(grey.astype(np.uint16) * 257)
    if mode == "I":
        return Image.fromarray(grey.astype(np.int32) * 257, mode="I")
    return Image.fromarray(grey.astype(np.float32) / 255, mode="F")


@pytest.mark.parametrize(
    "mode, suffix",
    [
        pytest.param("I;16", ".png", id="16-bit PNG"),
        pytest.param("I;16", ".tiff", id="16-bit TIFF"),
        pytest.param("I", ".tiff", id="32-bit TIFF"),
        pytest.param("F", ".tiff", id="float TIFF"),
    ],
)
def test_a_deep_photo_has_its_face_found_and_keeps_its_mode_and_every_other_pixel(
    tmp_path, face_models, testdata, run_command, mode, suffix
):
    grey = np.asarray(Image.fromarray(portrait(testdata)).convert("L"))
    deep(grey, mode).save(tmp_path / f"photo{suffix}")

    status, out, err = run_command(
        "swap", tmp_path / f"photo{suffix}", "--out", tmp_path / f"out{suffix}", *face_models.options()
    )

    assert (status, err) == (0, "")
    assert out.splitlines()[-1].endswith(": 1 face swapped")
    with Image.open(tmp_path / f"photo{suffix}") as before, Image.open(tmp_path / f"out{suffix}") as after:
        assert after.mode == before.mode
        original, swapped = np.asarray(before), np.asarray(after)
    untouched = (slice(None), slice(200, None))
    np.testing.assert_array_equal(swapped[untouched], original[untouched])
    assert not np.array_equal(swapped, original)
    # Never clipped to 8 bits, nor past the range.
    assert swapped.max() > 255 if mode != "F" else 0 <= swapped.min() and swapped.max() <= 1


def test_a_deep_photo_into_a_format_of_8_bits_is_written_so_with_a_warning(
    tmp_path, face_models, testdata, run_command
):
    grey = np.asarray(Image.fromarray(portrait(testdata)).convert("L"))
    deep(grey, "I;16").save(tmp_path / "photo.png")

    status, out, err = run_command(
        "swap", tmp_path / "photo.png", "--out", tmp_path / "out.jpg", *face_models.options()
    )

    assert status == 0 and out.splitlines()[-1].endswith(": 1 face swapped")
    assert err == (
        f"tessaro: warning: {tmp_path / 'out.jpg'}: a .jpg file holds no I;16 pixels, so it is written in 8 bits; "
        "a .tiff file keeps them\n"
    )


def test_a_float_photo_with_a_pixel_that_is_not_a_number_still_has_its_face_found(
    tmp_path, face_models, testdata, run_command
):
    values = np.asarray(Image.fromarray(portrait(testdata)).convert("L")).astype(np.float32) / 255
    values[0, 0] = np.nan
    Image.fromarray(values, mode="F").save(tmp_path / "photo.tiff")

    status, out, err = run_command(
        "swap", tmp_path / "photo.tiff", "--out", tmp_path / "out.tiff", *face_models.options()
    )

    assert status == 0 and out.splitlines()[-1].endswith(": 1 face swapped")
    assert "tessaro: warning: 1 pixel of" in err and "are not numbers (NaN)" in err
    with Image.open(tmp_path / "out.tiff") as after:
        assert np.isnan(np.asarray(after)[0, 0])


@pytest.mark.parametrize(
    "suffix, size, warned",
    [
        pytest.param(".ico", (64, 48), True, id="an icon of no size it holds"),
        pytest.param(".ico", (64, 64), False, id="an icon of a size it holds"),
        pytest.param(".icns", (96, 64), True, id="an Apple icon"),
        pytest.param(".png", (64, 48), False, id="no icon"),
    ],
)
def test_an_icon_that_stores_the_image_resized_says_so(tmp_path, models, run_command, suffix, size, warned):
    write_picture(tmp_path / "photo.png", picture(*size, [(8, 8, 24)]))

    status, _, err = run_command("swap", tmp_path / "photo.png", "--out", tmp_path / f"out{suffix}", *models.options())

    assert status == 0
    assert ("is stored resized" in err) is warned
