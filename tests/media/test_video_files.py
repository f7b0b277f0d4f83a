"""Rewriting a video frame by frame: frames, timing and size kept, audio copied packet for packet, nothing
half-written left behind."""

from __future__ import annotations

from fractions import Fraction

import av
import numpy as np
import pytest

from media_files import joined_transport_streams, video_facts, write_video
from tessaro.media.errors import MediaError
from tessaro.media.video import left_out_streams, rewrite_video, video_info

FRAMES = 7


def pictures(count: int = FRAMES) -> list[np.ndarray]:
    """Frames that differ from each other, so that a lost or reordered frame shows."""
    rows = np.linspace(0, 120, 48)[:, None, None]
    return [np.broadcast_to(rows + 15 * index, (48, 64, 3)).astype(np.uint8) for index in range(count)]


def inverted(frames: list[np.ndarray]) -> list[np.ndarray]:
    return [255 - frame for frame in frames]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    return write_video(tmp_path_factory.mktemp("video") / "in.mp4", pictures())


@pytest.mark.parametrize("suffix", [".mp4", ".mkv", ".mov"])
def test_the_frames_are_changed_and_the_timing_size_and_audio_kept(source, tmp_path, suffix):
    target = tmp_path / f"out{suffix}"

    written = rewrite_video(source, target, inverted, batch_frames=3)

    before, after = video_facts(source), video_facts(target)
    assert written == after.frames == before.frames == FRAMES
    assert (after.frame_rate, after.size) == (before.frame_rate, before.size)
    # Matroska counts time in milliseconds, and may start the whole file later by the sound's encoder delay.
    assert [time - after.timestamps[0] for time in after.timestamps] == pytest.approx(
        [time - before.timestamps[0] for time in before.timestamps], abs=0.001
    )
    if suffix != ".mkv":
        assert after.timestamps == before.timestamps
    assert before.audio_packets and after.audio_packets == before.audio_packets
    for original, changed in zip(before.pictures, after.pictures, strict=True):
        assert np.abs(changed.astype(int) - (255 - original.astype(int))).max() <= 8
    assert sorted(path.name for path in tmp_path.iterdir()) == [target.name]


def test_a_video_without_sound_gets_none(tmp_path):
    source = write_video(tmp_path / "silent.mp4", pictures(3), audio=False)

    rewrite_video(source, tmp_path / "out.mp4", inverted, batch_frames=2)

    assert video_facts(tmp_path / "out.mp4").audio_packets == []
    assert video_facts(tmp_path / "out.mp4").frames == 3


def test_a_container_that_refuses_the_input_codec_gets_its_own(tmp_path):
    source = write_video(tmp_path / "silent.mp4", pictures(3), audio=False)

    rewrite_video(source, tmp_path / "out.webm", inverted, batch_frames=2)

    with av.open(str(tmp_path / "out.webm")) as written:
        assert written.streams.video[0].codec_context.name == "vp9"
    assert video_facts(tmp_path / "out.webm").frames == 3


@pytest.mark.parametrize("batch_frames", [1, 3, 100])
def test_the_frames_come_in_order_in_batches_of_at_most_batch_frames(source, tmp_path, batch_frames):
    batches, finished = [], []

    def record(frames):
        batches.append(len(frames))
        return frames

    rewrite_video(source, tmp_path / "out.mp4", record, batch_frames, finished.append)

    assert sum(batches) == FRAMES and max(batches) == min(batch_frames, FRAMES)
    assert all(size == batch_frames for size in batches[:-1])
    assert finished == batches
    # Each frame differs in brightness from the one before: the order shows in the means.
    means = [frame.mean() for frame in video_facts(tmp_path / "out.mp4").pictures]
    assert means == pytest.approx([frame.mean() for frame in video_facts(source).pictures], abs=2)


@pytest.mark.parametrize(
    "failure",
    [
        pytest.param(RuntimeError("the network failed"), id="error"),
        pytest.param(KeyboardInterrupt(), id="interrupt"),
    ],
)
def test_work_that_stops_half_way_leaves_no_output_and_an_older_one_as_it_was(source, tmp_path, failure):
    target = tmp_path / "out.mp4"
    target.write_bytes(b"an earlier result")
    calls = []

    def fail_on_the_second_batch(frames):
        calls.append(len(frames))
        if len(calls) == 2:
            raise failure
        return frames

    with pytest.raises(type(failure)):
        rewrite_video(source, target, fail_on_the_second_batch, batch_frames=2)

    assert target.read_bytes() == b"an earlier result"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out.mp4"]


def test_an_output_suffix_that_names_no_video_format_is_refused_before_any_work(source, tmp_path):
    calls = []

    with pytest.raises(MediaError) as refused:
        rewrite_video(source, tmp_path / "out.unknown", lambda frames: calls.append(frames) or frames, 2)

    assert str(refused.value) == (
        f"cannot write {tmp_path / 'out.unknown'}: no video format is known by the "
        "suffix '.unknown'; use .mp4, .mkv or .mov"
    )
    assert calls == [] and list(tmp_path.iterdir()) == []


def test_video_info_gives_the_frames_rate_and_size(source):
    info = video_info(source)

    assert (info.frames, info.frame_rate, info.width, info.height) == (FRAMES, Fraction(6), 64, 48)


@pytest.fixture
def video_behind_a_still(tmp_path):
    """A Matroska file whose first video stream is a one-frame still (a cover) and whose second is the video."""
    path = tmp_path / "covered.mkv"
    with av.open(str(path), "w") as container:
        still = container.add_stream("mjpeg", rate=1)
        still.codec_context.width, still.codec_context.height = 32, 32
        still.codec_context.pix_fmt = "yuvj420p"
        video = container.add_stream("libx264", rate=6)
        video.codec_context.width, video.codec_context.height = 64, 48
        video.codec_context.pix_fmt = "yuv420p"
        cover = av.VideoFrame.from_ndarray(np.full((32, 32, 3), 200, np.uint8), format="rgb24")
        container.mux([*still.encode(cover.reformat(format="yuvj420p")), *still.encode(None)])
        for index in range(12):
            frame = av.VideoFrame.from_ndarray(np.full((48, 64, 3), index * 20, np.uint8), format="rgb24")
            frame.pts = index
            container.mux(video.encode(frame))
        container.mux(video.encode(None))
    return path


def test_the_video_is_the_main_stream_not_a_still_before_it_which_is_carried_over(video_behind_a_still, tmp_path):
    target = tmp_path / "out.mp4"

    written = rewrite_video(video_behind_a_still, target, lambda frames: frames, 4)

    assert written == 12
    with av.open(str(target)) as container:
        main = container.streams.best("video")
        assert (main.codec_context.name, sum(1 for _ in container.decode(main))) == ("h264", 12)
        assert sorted(stream.codec_context.name for stream in container.streams.video) == ["h264", "mjpeg"]
    assert video_info(video_behind_a_still).width == 64
    assert left_out_streams(video_behind_a_still, target) == []


def test_a_stream_the_output_cannot_hold_is_named_as_left_out(video_behind_a_still, tmp_path):
    assert left_out_streams(video_behind_a_still, tmp_path / "out.webm") == [
        f"the video stream 0 (mjpeg) of {video_behind_a_still} cannot go into a .webm file: left out"
    ]


def test_an_avi_keeps_the_frame_rate_and_the_frames_in_the_order_they_are_shown(tmp_path):
    source = write_video(tmp_path / "clip.mp4", [np.full((48, 64, 3), index * 8, np.uint8) for index in range(30)], 25)
    target = tmp_path / "out.avi"

    rewrite_video(source, target, lambda frames: frames, 4)

    with av.open(str(target)) as container:
        stream = container.streams.video[0]
        frames = list(container.decode(stream))
        assert stream.average_rate == 25
    times = [frame.pts * frame.time_base for frame in frames]
    assert len(frames) == 30 and times == sorted(times)
    # Each frame where it was: the brightness of the pictures rises frame by frame.
    brightness = [frame.to_ndarray(format="rgb24").mean() for frame in frames]
    assert brightness == sorted(brightness)


@pytest.mark.parametrize("suffix", [".mp4", ".mkv"])
def test_a_raw_stream_without_timestamps_is_timed_by_its_frame_rate(tmp_path, suffix):
    source = write_video(tmp_path / "clip.mp4", [np.full((48, 64, 3), index * 8, np.uint8) for index in range(12)], 6)
    raw = tmp_path / "clip.h264"
    rewrite_video(source, raw, lambda frames: frames, 4, audio=False)
    target = tmp_path / f"out{suffix}"

    rewrite_video(raw, target, lambda frames: frames, 4)

    facts = video_facts(target)
    # The rate FFmpeg gives the raw stream (its own guess where the stream says none).
    rate = video_info(raw).frame_rate
    assert facts.frames == 12
    assert facts.timestamps == [index / rate for index in range(12)]


@pytest.mark.parametrize("audio", [True, False], ids=["with sound", "without sound"])
def test_files_joined_end_to_end_play_one_after_the_other(tmp_path, audio):
    shades = [[np.full((48, 64, 3), shade + 8 * index, np.uint8) for index in range(9)] for shade in (0, 120)]
    joined, parts = joined_transport_streams(tmp_path, shades, audio=audio)

    rewrite_video(joined, tmp_path / "out.mp4", lambda frames: frames, 4)

    facts, first, second = (video_facts(path) for path in (tmp_path / "out.mp4", *parts))
    assert facts.frames == 18
    assert facts.timestamps == sorted(set(facts.timestamps))
    # Each part keeps its own timing, the second after the first.
    shift = facts.timestamps[9] - second.timestamps[0]
    assert shift >= first.timestamps[-1] + Fraction(1, 6) - second.timestamps[0]
    assert facts.timestamps == first.timestamps + [time + shift for time in second.timestamps]
    # All the sound of both (MPEG-TS frames AAC with headers of its own, so packets are counted).
    assert len(facts.audio_packets) == len(first.audio_packets) + len(second.audio_packets)


def deep_video(path, pixel_format: str, frames: int = 3):
    """A lossless video of smooth gradients in `pixel_format` (more than 8 bits a colour), and its planes."""
    ramp = np.linspace(0, 1, 64)[None, :] * np.linspace(0.2, 1, 48)[:, None]
    with av.open(str(path), "w") as video:
        stream = video.add_stream("ffv1", rate=6)
        stream.codec_context.width, stream.codec_context.height = 64, 48
        stream.codec_context.pix_fmt = pixel_format
        for index in range(frames):
            rgb = (np.stack([ramp, ramp ** (1 + index), 1 - ramp], -1) * 65535).astype(np.uint16)
            frame = av.VideoFrame.from_ndarray(rgb, format="rgb48le").reformat(format=pixel_format)
            video.mux(stream.encode(frame))
        video.mux(stream.encode(None))
    return path


def planes_of(path) -> list[list[np.ndarray]]:
    with av.open(str(path)) as video:
        return [
            [np.frombuffer(p, "<u2").reshape(p.height, -1)[:, : p.width].copy() for p in frame.planes]
            for frame in video.decode(video=0)
        ]


@pytest.mark.parametrize("pixel_format", ["yuv420p10le", "yuv444p12le"])
def test_a_deep_colour_video_keeps_its_own_values_where_no_pixel_changed(tmp_path, pixel_format):
    source = deep_video(tmp_path / "deep.mkv", pixel_format)

    def a_square_in_the_second_frame(frames):
        frames = [frame.copy() for frame in frames]
        frames[1][8:24, 16:40] = (0, 0, 255)
        return frames

    rewrite_video(source, tmp_path / "out.mkv", a_square_in_the_second_frame, 4)

    before, after = planes_of(source), planes_of(tmp_path / "out.mkv")
    assert len(after) == 3
    for index, (planes, written) in enumerate(zip(before, after, strict=True)):
        for plane, out in zip(planes, written, strict=True):
            # The samples that cover the square (rows 8 to 23, columns 16 to 39) at the plane's resolution.
            rows, columns = -(-48 // plane.shape[0]), -(-64 // plane.shape[1])
            square = np.zeros(plane.shape, dtype=bool)
            square[8 // rows : -(-24 // rows), 16 // columns : -(-40 // columns)] = index == 1
            np.testing.assert_array_equal(out[~square], plane[~square])
            assert index != 1 or not np.array_equal(out[square], plane[square])
