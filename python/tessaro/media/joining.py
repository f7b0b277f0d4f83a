"""Joining swapped segments into one video: their video packets in order, the input's sound beside them,
nothing decoded or encoded again."""

from __future__ import annotations

import heapq
from collections.abc import Iterator
from pathlib import Path

import av

from .atomic_output import atomic_output
from .errors import MediaError, describe
from .images import animation_loop, image_frames
from .video import add_audio_stream, copied_stream, main_video_stream, open_input, other_streams, writing_video


def join_segments(source: Path, segments: list[Path], target: Path) -> None:
    """Writes `target` from the video of `segments`, one after the other, and the audio streams of `source` (with
    its covers, further videos and subtitles where the container takes them), interleaved by time as a player
    reads them. The target appears only when it is complete."""
    options = _gif_loop(source, target)
    with (
        open_input(source) as reader,
        atomic_output(target) as partial,
        writing_video(partial, target, options) as writer,
    ):
        with open_input(segments[0]) as first:
            template = first.streams.video[0]
            video_out = writer.add_stream_from_template(template)
            # The template brings the codec's parameters, not the stream's frame rate: a Matroska file would
            # take its encoder's time unit (1/12288 s at 6 frames a second) for a frame's duration.
            if template.average_rate:
                video_out.codec_context.framerate = template.average_rate
        copied = {stream.index: add_audio_stream(writer, stream, source, target) for stream in reader.streams.audio}
        for stream in other_streams(reader, main_video_stream(reader)):
            copy = copied_stream(writer, stream)
            if copy is not None:
                copied[stream.index] = copy
        copied_in = [stream for stream in reader.streams if stream.index in copied]
        video = ((packet, video_out) for packet in _restamped(segments))
        audio = ((packet, copied[packet.stream_index]) for packet in _packets(reader, *copied_in))
        for packet, stream in heapq.merge(video, audio, key=_time):
            packet.stream = stream
            try:
                writer.mux(packet)
            except av.error.FFmpegError as error:
                raise MediaError(f"cannot write {target}: {describe(error)}") from None


def _gif_loop(source: Path, target: Path) -> dict[str, str]:
    """The GIF muxer's options that give `target` the loop count of the animated image `source`, as the local run
    writes it: FFmpeg would loop any GIF for ever, one that played once among them."""
    if target.suffix.lower() != ".gif" or image_frames(source) < 2:
        return {}
    loop = animation_loop(source)
    # FFmpeg's -1 writes no loop count, which plays the frames once.
    return {"loop": str(-1 if loop is None else loop)}


def _restamped(segments: list[Path]) -> Iterator[av.Packet]:
    """The segments' video packets with decode timestamps that run on across the joins.

    Each segment's encoder starts decoding ahead of the first frame it shows by its own delay, which is
    shorter in a segment of a few frames: the decode times would then jump at a join, and players take the
    jump for a frame shown longer. Over the whole video the decode times become the sorted presentation
    times less the longest delay of any segment, which keeps each packet decoded before it is shown. A packet
    without a decode time (Matroska gives its reordered frames none) is decoded by the time it is shown.
    """
    shown: list[int] = []
    delay = 0
    for path in segments:
        packets = list(_segment_packets([path]))
        presented = [packet.pts for packet in packets if packet.pts is not None]
        if len(presented) < len(packets):
            yield from _segment_packets(segments)
            return
        decoded_by = [packet.dts if packet.dts is not None else pts for packet, pts in zip(packets, presented)]
        in_order = sorted(presented)
        delay = max([delay, *(pts - by for pts, by in zip(in_order, decoded_by))])
        shown.extend(in_order)
    for pts, packet in zip(sorted(shown), _segment_packets(segments), strict=True):
        packet.dts = pts - delay
        yield packet


def _segment_packets(segments: list[Path]) -> Iterator[av.Packet]:
    """The video packets of the segments one after the other, each file open only while it is read."""
    for path in segments:
        with open_input(path) as part:
            yield from _packets(part, part.streams.video[0])


def _packets(container, *streams) -> Iterator[av.Packet]:
    """The packets of `streams`, in file order; not the empty ones that only flush a decoder."""
    if not streams:
        return
    for packet in container.demux(*streams):
        if packet.size:
            yield packet


def _time(item) -> float:
    packet = item[0]
    timestamp = packet.dts if packet.dts is not None else packet.pts
    return float(timestamp * packet.time_base) if timestamp is not None else 0.0
