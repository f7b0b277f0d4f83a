"""Joining swapped segments into one video: their video packets in order, the input's sound beside them,
nothing decoded or encoded again."""

from __future__ import annotations

import heapq
from collections.abc import Iterator
from pathlib import Path

import av

from tessaro.cli.atomic_output import atomic_output
from tessaro.cli.errors import CommandError
from tessaro.cli.images import describe
from tessaro.cli.video import _open_input, _open_output


def join_segments(source: Path, segments: list[Path], target: Path) -> None:
    """Writes `target` from the video of `segments`, one after the other, and the audio streams of `source`,
    interleaved by time as a player reads them. The target appears only when it is complete."""
    with _open_input(source) as reader, atomic_output(target) as partial:
        writer = _open_output(partial, target)
        try:
            with _open_input(segments[0]) as first:
                video_out = writer.add_stream_from_template(first.streams.video[0])
            audio_out = {stream.index: writer.add_stream_from_template(stream) for stream in reader.streams.audio}
            video = ((packet, video_out) for packet in _segment_packets(segments))
            audio = ((packet, audio_out[packet.stream.index]) for packet in _packets(reader, *reader.streams.audio))
            for packet, stream in heapq.merge(video, audio, key=_time):
                packet.stream = stream
                try:
                    writer.mux(packet)
                except av.error.FFmpegError as error:
                    raise CommandError(f"cannot write {target}: {describe(error)}") from None
        except BaseException:
            try:
                writer.close()
            except av.error.FFmpegError:
                pass
            raise
        try:
            writer.close()
        except av.error.FFmpegError as error:
            raise CommandError(f"cannot write {target}: {describe(error)}") from None


def _segment_packets(segments: list[Path]) -> Iterator[av.Packet]:
    """The video packets of the segments one after the other, each file open only while it is read."""
    for path in segments:
        with _open_input(path) as part:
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
