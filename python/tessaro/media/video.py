"""Video files through PyAV: every frame decoded, changed and encoded again; the audio copied packet for packet.

The video is the container's main video stream, as FFmpeg chooses it (not a cover picture). The output keeps its
frame count, frame timestamps (so its frame rate) and size. Each audio stream is remuxed, not re-encoded: its
packets reach the output byte for byte; so do covers, further videos and subtitles where the output's container
takes them (left_out_streams says which it cannot). Data streams are not carried over.
"""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

import av
import numpy as np
from av.video.reformatter import Interpolation

from .atomic_output import atomic_output
from .deep_frames import is_deep, keep_unchanged_pixels
from .errors import MediaError, describe
from .stages import run_in_stages
from .timeline import Timeline, shifted

# Frames travel as (H, W, 3) uint8 arrays in BGR order, as the detectors and swappers take them.
FRAME_FORMAT = "bgr24"
# FFmpeg's default conversion between YUV and RGB rounds towards black: each decode and encode would darken
# an unchanged frame by a level or two. Exact rounding with the colour planes at full resolution gives an
# unchanged frame back as it was. (It costs some 2 ms a 1080p frame each way here, in the threads that decode and
# encode; a cheaper filter for the colour planes, bilinear, differs by up to 5 levels where colours change sharply.)
EXACT_CONVERSION = Interpolation.BICUBIC | Interpolation.ACCURATE_RND | Interpolation.FULL_CHR_H_INT


def to_image(frame: av.VideoFrame) -> np.ndarray:
    """A decoded frame as an image for the face work: (H, W, 3) uint8 BGR."""
    return frame.to_ndarray(format=FRAME_FORMAT, interpolation=EXACT_CONVERSION)


def from_image(image: np.ndarray, pixel_format: str, original: av.VideoFrame) -> av.VideoFrame:
    """An image of the face work as a frame to encode in `pixel_format`, in the colours of the frame it replaces."""
    return av.VideoFrame.from_ndarray(np.ascontiguousarray(image), format=FRAME_FORMAT).reformat(
        format=pixel_format,
        dst_colorspace=original.colorspace,
        dst_color_range=original.color_range,
        interpolation=EXACT_CONVERSION,
    )


# x264 and x265 encode at a constant quality that looks like the input ("visually lossless"); a bit rate
# copied from the input would give less, as re-encoding costs quality. Other encoders take the input's bit rate.
CONSTANT_QUALITY_ENCODERS = {"libx264", "libx265"}
CONSTANT_QUALITY = "18"

# FFmpeg's writers of still images (one file, or one per frame), which take no video.
IMAGE_MUXERS = {"image2", "image2pipe"}
# Containers that keep one frame a tick of their time base, and no presentation order of their own.
FRAME_SLOT_MUXERS = {"avi"}

FrameBatchChange = Callable[[list[np.ndarray]], list[np.ndarray]]


@dataclass(frozen=True)
class Segment:
    """The frames of a video whose timestamps (in its video stream's time base) lie in [start, end).

    `start` None means from the first frame, `end` None to the last. Decoding begins at the keyframe at or
    before `seek` (a decode timestamp in the same unit; None: the beginning of the file).
    """

    start: int | None = None
    end: int | None = None
    seek: int | None = None


@dataclass(frozen=True)
class VideoInfo:
    frames: int | None  # as the container states it; None when it does not
    frame_rate: Fraction | None
    width: int
    height: int


def is_video(path: Path) -> bool:
    """Whether FFmpeg opens `path` as a container with at least one video stream."""
    return video_opening(path) is None


def video_opening(path: Path) -> BaseException | None:
    """None where FFmpeg opens `path` as a container with at least one video stream; else why not (FFmpeg's
    error, or a MediaError for a container without video)."""
    try:
        with av.open(str(path)) as container:
            return None if container.streams.video else MediaError(f"{path} has no video stream")
    except (av.error.FFmpegError, ValueError, OSError) as error:
        return error


def check_writable_video(source: Path, target: Path) -> None:
    """Raises MediaError unless `target` can be written from `source`: a container format known by its suffix,
    with a video encoder and room for the sound unchanged.

    Nothing is written: a container opened for writing creates its file only with its first packet.
    """
    with open_input(source) as reader:
        writer = open_output(target, target)
        try:
            if writer.format.name in IMAGE_MUXERS:
                raise MediaError(
                    f"cannot write {target}: a {target.suffix} file holds one image, not a video; "
                    "write a .mp4, .mkv or .mov file"
                )
            video_out = add_video_stream(writer, main_video_stream(reader), target)
            try:
                # The encoder opened now, so that one that cannot take these frames fails before the work.
                video_out.codec_context.open()
            except av.error.FFmpegError as error:
                raise MediaError(f"cannot write {target}: {describe(error)}") from None
            for audio_in in reader.streams.audio:
                add_audio_stream(writer, audio_in, source, target)
        finally:
            writer.close()


def main_video_stream(container):
    """The video stream that is the video, as FFmpeg chooses it (av_find_best_stream): not an attached picture (a
    cover), then the one with the most frames or the default disposition."""
    return container.streams.best("video") or container.streams.video[0]


def other_streams(reader, main_video) -> list:
    """The streams of `reader` that are neither its main video nor sound: covers, further videos, subtitles."""
    return [
        stream for stream in reader.streams if stream.index != main_video.index and stream.type in ("video", "subtitle")
    ]


def left_out_streams(source: Path, target: Path) -> list[str]:
    """What of `source` a `target` of its kind cannot hold, as lines for a warning: the streams beside the video and
    its sound that are copied where the container takes them, and else left out."""
    with open_input(source) as reader:
        writer = open_output(target, target)
        try:
            return [
                f"{_described(stream)} of {source} cannot go into a {target.suffix} file: left out"
                for stream in other_streams(reader, main_video_stream(reader))
                if copied_stream(writer, stream) is None
            ]
        finally:
            writer.close()


def copied_stream(writer, stream):
    """A stream of `writer` that takes the packets of `stream` as they are; None where its container cannot."""
    try:
        return writer.add_stream_from_template(stream)
    except (ValueError, av.error.FFmpegError):
        return None


def _described(stream) -> str:
    cover = stream.disposition & av.stream.Disposition.attached_pic
    kind = "the cover picture" if cover else f"the {stream.type} stream"
    return f"{kind} {stream.index} ({stream.codec_context.name})"


def video_info(path: Path) -> VideoInfo:
    with open_input(path) as container:
        stream = main_video_stream(container)
        return VideoInfo(
            stream.frames or None,
            as_fraction(stream.average_rate) or as_fraction(stream.guessed_rate),
            stream.codec_context.width,
            stream.codec_context.height,
        )


def rewrite_video(
    source: Path,
    target: Path,
    change: FrameBatchChange,
    batch_frames: int,
    on_frames: Callable[[int], None] = lambda count: None,
    *,
    segment: Segment | None = None,
    audio: bool = True,
) -> int:
    """Writes `target` from `source` with each video frame replaced by what `change` makes of it.

    `change` gets the decoded frames in order, up to `batch_frames` at a time, and returns as many frames
    of the same size. `on_frames` hears how many frames each batch finished. The target appears only
    when it is complete (see atomic_output). Returns the number of frames written.

    With `segment`, only that segment's frames are written; `audio` False leaves the sound out.
    """
    with open_input(source) as reader, atomic_output(target) as partial, writing_video(partial, target) as writer:
        rewrite = _Rewrite(reader, writer, source, target, segment or Segment(), audio)
        written = rewrite.run(change, batch_frames, on_frames)
    return written


@contextlib.contextmanager
def writing_video(
    partial: Path, target: Path, options: dict[str, str] | None = None
) -> Iterator[av.container.OutputContainer]:
    """`partial` open for writing as `target` (see open_output; with the muxer's `options`) for the block, and
    closed after it; MediaError, naming `target`, when closing a complete file fails."""
    writer = open_output(partial, target, options)
    try:
        yield writer
    except BaseException:
        # The half-written file goes; an error from closing it would only hide the one that ended it.
        try:
            writer.close()
        except av.error.FFmpegError:
            pass
        raise
    try:
        writer.close()
    except av.error.FFmpegError as error:
        raise MediaError(f"cannot write {target}: {describe(error)}") from None


class _Rewrite:
    """One pass over an open input and output: video decoded and encoded again, audio remuxed."""

    def __init__(self, reader, writer, source: Path, target: Path, segment: Segment, audio: bool) -> None:
        self.reader, self.writer = reader, writer
        self.source, self.target = source, target
        self.segment = segment
        self.video_in = main_video_stream(reader)
        self.video_in.codec_context.thread_type = "AUTO"
        self.audio_in = list(reader.streams.audio) if audio else []
        self.video_out = add_video_stream(writer, self.video_in, target)
        # The packets of each stream but the video go into the output as they are: the sound, and (with the sound)
        # covers, further videos and subtitles where the container takes them.
        self.copied = {stream.index: add_audio_stream(writer, stream, source, target) for stream in self.audio_in}
        if audio:
            for stream in other_streams(reader, self.video_in):
                copy = copied_stream(writer, stream)
                if copy is not None:
                    self.copied[stream.index] = copy
        self.copied_in = [stream for stream in reader.streams if stream.index in self.copied]
        # Copied packets that begin after the last frame decoded so far ends: muxed once a frame shows past them,
        # dropped if the video turns out cut short, so that the sound ends with the last frame there is.
        self.held: list[av.Packet] = []
        self.shown_until: float | None = None
        rate = as_fraction(self.video_in.average_rate) or as_fraction(self.video_in.guessed_rate)
        self.frame_interval = 1 / rate if rate else None
        self.frame_seconds = float(self.frame_interval or 0)
        self.frames_written = 0
        self.mux_lock = threading.Lock()
        # A whole video's parts, where its timestamps start again, run on one after the other; a segment's
        # timestamps are the ones its bounds are given in.
        self.timeline = Timeline() if segment == Segment() else None

    def run(self, change: FrameBatchChange, batch_frames: int, on_frames: Callable[[int], None]) -> int:
        """Decoding and conversion of the next batches, `change` of this one, and conversion and encoding of
        the last ones, at once (see stages); `on_frames` hears each batch once `change` has made it."""

        def changed(batch: tuple[list[av.VideoFrame], list[np.ndarray]]):
            originals, images = batch
            result = change(images)
            on_frames(len(originals))
            return originals, images, result

        run_in_stages(self._batches(batch_frames), changed, self._encode)
        written = self.frames_written
        self._mux(self.video_out.encode(None))
        declared = self.segment == Segment() and self.video_in.frames
        if not declared or written >= declared:
            self._mux(self.held)
        return written

    def _batches(self, batch_frames: int) -> Iterator[tuple[list[av.VideoFrame], list[np.ndarray]]]:
        """The decoded frames in batches of `batch_frames` (the last may be shorter), each with its frames as
        images for the change."""
        batch: list[av.VideoFrame] = []
        for frame in self._frames():
            batch.append(frame)
            if len(batch) == batch_frames:
                yield batch, [to_image(frame) for frame in batch]
                batch = []
        if batch:
            yield batch, [to_image(frame) for frame in batch]

    def _frames(self) -> Iterator[av.VideoFrame]:
        """The decoded frames of the video (of the segment), in order; the audio packets met on the way are
        muxed as they come."""
        start, end = self.segment.start, self.segment.end
        try:
            if self.segment.seek is not None:
                self.reader.seek(self.segment.seek, stream=self.video_in, backward=True)
            for packet in self.reader.demux(self.video_in, *self.copied_in):
                copy = self.copied.get(packet.stream_index)
                if copy is None:
                    for frame in packet.decode():
                        # The decoder gives frames in timestamp order: the first one past the end ends it.
                        if end is not None and frame.pts is not None and frame.pts >= end:
                            return
                        if start is None or frame.pts is None or frame.pts >= start:
                            self._on_timeline(frame)
                            self._shown(frame)
                            yield frame
                # The demuxer ends each stream with an empty packet that only flushes a decoder.
                elif packet.size:
                    self._on_timeline(packet)
                    packet.stream = copy
                    if self.shown_until is not None and _seconds(packet) >= self.shown_until:
                        self.held.append(packet)
                    else:
                        self._mux(packet)
        except av.error.FFmpegError as error:
            raise MediaError(f"cannot decode {self.source}: {describe(error)}") from None

    def _on_timeline(self, item: av.VideoFrame | av.Packet) -> None:
        """A decoded frame's or a copied packet's timestamps moved onto the one timeline (see timeline)."""
        if self.timeline is None or item.time_base is None:
            return
        if isinstance(item, av.VideoFrame):
            stream, order, seconds = self.video_in.index, item.pts, self.frame_interval or Fraction(0)
        else:
            stream, order = item.stream_index, item.dts if item.dts is not None else item.pts
            seconds = Fraction(item.duration or 0) * (as_fraction(item.time_base) or 0)
        if order is None:
            return
        shift = self.timeline.shift(stream, order, item.time_base, seconds)
        if shift:
            if isinstance(item, av.Packet):
                item.dts = shifted(item.dts, shift, item.time_base)
            item.pts = shifted(item.pts, shift, item.time_base)

    def _shown(self, frame: av.VideoFrame) -> None:
        """`frame` decoded: the held packets that begin before it ends are muxed."""
        if frame.pts is None or frame.time_base is None:
            return
        ends = float(frame.pts * frame.time_base) + self.frame_seconds
        self.shown_until = max(ends, self.shown_until or ends)
        due = [packet for packet in self.held if _seconds(packet) < self.shown_until]
        if due:
            self.held = [packet for packet in self.held if _seconds(packet) >= self.shown_until]
            self._mux(due)

    def _encode(self, done: tuple[list[av.VideoFrame], list[np.ndarray], list[np.ndarray]]) -> None:
        """The changed images of a batch encoded in place of its frames, at their times; where a frame of more
        than 8 bits is encoded in its own format, the pixels left unchanged keep its values."""
        batch, views, changed = done
        pixel_format = self.video_out.codec_context.pix_fmt
        for original, view, image in zip(batch, views, changed, strict=True):
            frame = from_image(image, pixel_format, original)
            if original.format.name == pixel_format and is_deep(original):
                keep_unchanged_pixels(frame, original, np.any(image != view, axis=2))
            unit = self.video_out.codec_context.time_base
            if original.pts is not None:
                # The input's own timestamps: the output shows each frame when the input does (in the encoder's unit).
                frame.pts = _in_unit(original.pts, original.time_base, unit)
            else:
                frame.pts = self._timestamp_at_rate(unit)
            frame.time_base = unit
            self.frames_written += 1
            self._mux(self.video_out.encode(frame))

    def _timestamp_at_rate(self, unit) -> int:
        """The timestamp of the next frame of a stream that gives its frames none (a raw H.264 file): its place
        at the stream's frame rate; MediaError where the stream has no rate either."""
        if self.frame_interval is None:
            raise MediaError(
                f"cannot write {self.target}: the frames of {self.source} have no timestamps, and its stream gives "
                "no frame rate to time them by"
            )
        return round(self.frames_written * self.frame_interval / Fraction(unit.numerator, unit.denominator))

    def _mux(self, packets) -> None:
        try:
            # The sound is muxed as it is read, the video as it is encoded: in two threads, one at a time.
            with self.mux_lock:
                self.writer.mux(packets)
        except av.error.FFmpegError as error:
            raise MediaError(f"cannot write {self.target}: {describe(error)}") from None


def add_video_stream(writer, video_in, target: Path):
    """A video stream for `writer` encoding like `video_in`: its codec where the container takes it and FFmpeg
    has an encoder for it (else the container's default), its pixel format where the encoder takes it, its
    size, colours, time base and rate."""
    decoded = video_in.codec_context
    rate = as_fraction(video_in.average_rate) or as_fraction(video_in.guessed_rate)
    codec, stream = None, None
    for codec in filter(None, map(_encoder_for, (decoded.name, writer.default_video_codec))):
        try:
            stream = writer.add_stream(codec.name, rate=rate)
            break
        except ValueError:
            # The container does not take this codec.
            continue
    if stream is None or codec is None:
        raise MediaError(f"cannot write {target}: FFmpeg has no video encoder for a {target.suffix} file")
    encoding = stream.codec_context
    encoding.width, encoding.height = decoded.width, decoded.height
    formats = [video_format.name for video_format in codec.video_formats or ()]
    preferred = [name for name in (decoded.pix_fmt, "yuv420p") if name in formats]
    if preferred or formats:
        encoding.pix_fmt = (preferred or formats)[0]
    # The colours described as the input describes them, so that players show them alike.
    encoding.colorspace, encoding.color_range = decoded.colorspace, decoded.color_range
    encoding.color_primaries, encoding.color_trc = decoded.color_primaries, decoded.color_trc
    if writer.format.name in FRAME_SLOT_MUXERS and rate:
        # A file of one frame a tick: ticks of the frame rate (in the input's unit it would hold a frame for every
        # tick), and frames in the order they are shown, which it keeps no other way.
        encoding.time_base = stream.time_base = 1 / rate
        encoding.max_b_frames = 0
    else:
        # Timestamps in the input's own unit, so that none is rounded onto another.
        encoding.time_base = stream.time_base = video_in.time_base
    if codec.name in CONSTANT_QUALITY_ENCODERS:
        encoding.options = {"crf": CONSTANT_QUALITY}
    elif decoded.bit_rate:
        encoding.bit_rate = decoded.bit_rate
    return stream


def add_audio_stream(writer, audio_in, source: Path, target: Path):
    """A stream for `writer` that takes the packets of `audio_in` as they are."""
    try:
        return writer.add_stream_from_template(audio_in)
    except ValueError:
        raise MediaError(
            f"cannot copy the sound of {source} ({audio_in.codec_context.name}) unchanged into a "
            f"{target.suffix} file: write a {source.suffix} file"
        ) from None


def _encoder_for(codec_name: str | None):
    if not codec_name:
        return None
    try:
        return av.codec.Codec(codec_name, "w")
    except (av.codec.codec.UnknownCodecError, ValueError):
        return None


def open_input(path: Path):
    """The video file `path` open for reading; MediaError when it is missing, unreadable or has no video."""
    try:
        container = av.open(str(path))
    except FileNotFoundError:
        raise MediaError(f"no such file: {path}") from None
    except (av.error.FFmpegError, OSError) as error:
        raise MediaError(f"cannot read {path}: {describe(error)}") from None
    if not container.streams.video:
        container.close()
        raise MediaError(f"{path} has no video stream")
    return container


def open_output(partial: Path, target: Path, options: dict[str, str] | None = None):
    """`partial` open for writing in the format of `target`'s suffix, with the muxer's `options`; MediaError,
    naming `target`, if it cannot."""
    try:
        return av.open(str(partial), "w", options=options or {})
    except ValueError:
        raise MediaError(
            f"cannot write {target}: no video format is known by the suffix "
            f"{target.suffix or '(none)'!r}; use .mp4, .mkv or .mov"
        ) from None
    except (av.error.FFmpegError, OSError) as error:
        raise MediaError(f"cannot write {target}: {describe(error)}") from None


def as_fraction(rate) -> Fraction | None:
    """A PyAV rational (a rate, a time base) as a Fraction, None when unset: PyAV 19 gives an AVRational (0/1 when unset), older ones a
    Fraction or None."""
    if not rate:
        return None
    return Fraction(rate.numerator, rate.denominator)


def _seconds(packet: av.Packet) -> float:
    """When `packet` begins, in seconds; at 0 where it has no timestamp."""
    timestamp = packet.pts if packet.pts is not None else packet.dts
    if timestamp is None or packet.time_base is None:
        return 0.0
    return float(timestamp * packet.time_base)


def _in_unit(pts: int | None, time_base, unit) -> int | None:
    """A timestamp of `time_base` in `unit`, rounded to the nearest; as it is where the two are one."""
    if pts is None or time_base is None or unit is None or time_base == unit:
        return pts
    return round(
        Fraction(pts)
        * Fraction(time_base.numerator, time_base.denominator)
        / Fraction(unit.numerator, unit.denominator)
    )
