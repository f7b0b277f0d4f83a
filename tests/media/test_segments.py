"""A video cut at keyframes into segments that hold every frame once, each rewritten on its own, and the
rewritten segments joined into the video that one rewrite of the whole gives, with its sound."""

from __future__ import annotations

import numpy as np
import pytest

from media_files import joined_transport_streams, video_facts, write_video
from tessaro.media.errors import MediaError
from tessaro.media.joining import join_segments
from tessaro.media.segments import keyframe_segments
from tessaro.media.video import Segment, check_writable_video, rewrite_video

FRAME_RATE = 6
FRAMES = 20
KEYFRAME_INTERVAL = 3


def pictures() -> list[np.ndarray]:
    """Frames of distinct brightness, so that each one read back tells which it is."""
    return [np.full((32, 48, 3), 10 + 12 * index, dtype=np.uint8) for index in range(FRAMES)]


def frame_numbers(facts) -> list[int]:
    return [round((picture.mean() - 10) / 12) for picture in facts.pictures]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    return write_video(
        tmp_path_factory.mktemp("video") / "clip.mp4", pictures(), FRAME_RATE, keyframe_interval=KEYFRAME_INTERVAL
    )


def unchanged(frames):
    return frames


@pytest.mark.parametrize(
    ("seconds", "first_frames"),
    [
        pytest.param(1.0, [0, 6, 12, 18], id="two keyframes each"),
        pytest.param(0.5, [0, 3, 6, 9, 12, 15, 18], id="every keyframe"),
        pytest.param(0.7, [0, 6, 12, 18], id="the next keyframe after the time"),
        pytest.param(100.0, [0], id="shorter than a segment"),
    ],
)
def test_the_segments_start_at_keyframes_and_hold_every_frame_once(source, tmp_path, seconds, first_frames):
    segments = keyframe_segments(source, seconds)

    numbers = []
    for index, segment in enumerate(segments):
        part = tmp_path / f"part-{index}.mp4"
        rewrite_video(source, part, unchanged, 4, segment=segment, audio=False)
        numbers.append(frame_numbers(video_facts(part)))
    assert [part[0] for part in numbers] == first_frames
    assert [number for part in numbers for number in part] == list(range(FRAMES))
    assert segments[0].start is None and segments[-1].end is None


@pytest.mark.parametrize(
    "suffix",
    [
        pytest.param(".mp4", id="MP4"),
        # Its packets of reordered frames carry no decode time.
        pytest.param(".mkv", id="Matroska"),
        pytest.param(".avi", id="AVI"),
    ],
)
def test_the_joined_segments_are_the_whole_rewrite_with_its_sound(source, tmp_path, suffix):
    segments = keyframe_segments(source, 1.0)
    parts = [tmp_path / f"part-{index}{suffix}" for index in range(len(segments))]
    for part, segment in zip(parts, segments, strict=True):
        rewrite_video(source, part, unchanged, 4, segment=segment, audio=False)

    join_segments(source, parts, tmp_path / f"joined{suffix}")
    rewrite_video(source, tmp_path / f"whole{suffix}", unchanged, 4)

    joined, whole = video_facts(tmp_path / f"joined{suffix}"), video_facts(tmp_path / f"whole{suffix}")
    assert frame_numbers(joined) == list(range(FRAMES))
    assert (joined.size, joined.frame_rate) == (whole.size, whole.frame_rate)
    assert joined.timestamps == sorted(joined.timestamps)
    if suffix == ".mp4":
        assert (joined.frame_rate, joined.timestamps) == (whole.frame_rate, whole.timestamps)
        assert joined.timestamps == video_facts(source).timestamps
    assert whole.audio_packets and joined.audio_packets == whole.audio_packets
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(
        [*(part.name for part in parts), f"joined{suffix}", f"whole{suffix}"]
    )


def test_a_segment_that_cannot_be_read_leaves_no_joined_video(source, tmp_path):
    segments = keyframe_segments(source, 1.0)
    parts = [tmp_path / f"part-{index}.mp4" for index in range(len(segments))]
    for part, segment in zip(parts, segments, strict=True):
        rewrite_video(source, part, unchanged, 4, segment=segment, audio=False)
    parts[2].write_bytes(b"")

    with pytest.raises(Exception, match="part-2.mp4"):
        join_segments(source, parts, tmp_path / "joined.mp4")

    assert not (tmp_path / "joined.mp4").exists()
    assert not [path for path in tmp_path.iterdir() if path.name.startswith(".")]


def test_files_joined_end_to_end_are_one_segment_whose_timestamps_cut_nowhere(tmp_path):
    joined, _ = joined_transport_streams(tmp_path, [pictures()[:12], pictures()[12:]], FRAME_RATE, audio=False)

    assert keyframe_segments(joined, 0.5) == [Segment(start=None, end=None)]


@pytest.mark.parametrize("seconds", [0, -1.0, float("nan")])
def test_a_segment_lasts_some_time(source, seconds):
    with pytest.raises(ValueError, match="a segment lasts more than 0 seconds"):
        keyframe_segments(source, seconds)


@pytest.mark.parametrize(
    ("name", "line"),
    [
        pytest.param(
            "joined.xyz",
            "cannot write {target}: no video format is known by the suffix '.xyz'; use .mp4, .mkv or .mov",
            id="unknown format",
        ),
        pytest.param(
            "joined.gif",
            "cannot copy the sound of {source} (aac) unchanged into a .gif file: write a .mp4 file",
            id="sound the format cannot take",
        ),
    ],
)
def test_an_output_that_cannot_take_the_video_is_refused_before_any_work(source, tmp_path, name, line):
    target = tmp_path / name

    with pytest.raises(MediaError) as refused:
        check_writable_video(source, target)

    assert str(refused.value) == line.format(target=target, source=source)
    assert list(tmp_path.iterdir()) == []
