"""A video cut into segments at its keyframes, so that each decodes on its own, wherever it runs."""

from __future__ import annotations

from fractions import Fraction
from pathlib import Path

import av

from .video import Segment, as_fraction, main_video_stream


def keyframe_segments(source: Path, seconds: float) -> list[Segment]:
    """The segments of the video `source`, in order: each starts at a keyframe and lasts at least `seconds`
    (the last one may be shorter); together they hold every frame once. A video shorter than `seconds`, or
    without timestamps to cut at, or whose timestamps start again part way, is one segment.

    Only the packets are read, none decoded.
    """
    if not seconds > 0:
        raise ValueError(f"a segment lasts more than 0 seconds, not {seconds}")
    starts = _segment_starts(_keyframes(source), seconds)
    segments = []
    for index, (pts, dts) in enumerate(starts):
        end = starts[index + 1][0] if index + 1 < len(starts) else None
        # The first segment holds whatever comes before the first keyframe too.
        segments.append(Segment(start=None, end=end) if index == 0 else Segment(start=pts, end=end, seek=dts))
    return segments


def _keyframes(source: Path) -> tuple[list[tuple[int, int]], Fraction | None]:
    """The (presentation, decode) timestamps of the video stream's keyframes, in order, and their unit."""
    with av.open(str(source)) as container:
        stream = main_video_stream(container)
        keyframes = [
            (packet.pts, packet.dts)
            for packet in container.demux(stream)
            if packet.is_keyframe and packet.pts is not None and packet.dts is not None
        ]
        return keyframes, as_fraction(stream.time_base)


def _segment_starts(keyframes: tuple[list[tuple[int, int]], Fraction | None], seconds: float) -> list[tuple[int, int]]:
    timestamps, time_base = keyframes
    if time_base is None or not timestamps:
        return [(0, 0)]
    if timestamps != sorted(timestamps):
        # Timestamps that start again (files joined end to end) cut nowhere: one rewrite runs the parts on.
        return [(0, 0)]
    starts = [timestamps[0]]
    for pts, dts in timestamps[1:]:
        if (pts - starts[-1][0]) * time_base >= seconds:
            starts.append((pts, dts))
    return starts
