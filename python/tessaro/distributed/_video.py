"""A video on the cluster: its segments decoded, swapped and encoded by the workers, then joined in order
with the input's sound into one video."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import ray

from ..faces import HostFrameSwapper
from ..media.atomic_output import scratch_folder
from ..media.joining import join_segments
from ..media.segments import keyframe_segments
from ..media.video import check_writable_video, rewrite_video
from ._dataset import map_with_workers
from ._models import SwapModels, open_face_swapper
from ._resources import WorkerResources

INDEX_COLUMN = "index"


@dataclass(frozen=True)
class SegmentDone:
    index: int
    frames: int
    faces: int
    frames_without_faces: int


class SegmentSwapWorker:
    """A callable class for ``Dataset.map_batches``: each row names a segment of the video, which the worker
    decodes, swaps `batch_frames` frames at a time and encodes into the segment's own file."""

    def __init__(
        self, models: SwapModels, source: str, folder: str, suffix: str, segments: list, batch_frames: int
    ) -> None:
        self.face_swapper = open_face_swapper(models)
        self.source, self.folder, self.suffix = Path(source), Path(folder), suffix
        self.segments = segments
        self.batch_frames = batch_frames

    def __call__(self, batch: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        done = [self._swap(int(index)) for index in batch[INDEX_COLUMN]]
        return {
            name: np.array([getattr(segment, name) for segment in done], dtype=np.int64)
            for name in SegmentDone.__dataclass_fields__
        }

    def _swap(self, index: int) -> SegmentDone:
        swapper = HostFrameSwapper(self.face_swapper)
        frames = rewrite_video(
            self.source,
            segment_path(self.folder, index, self.suffix),
            swapper,
            self.batch_frames,
            segment=self.segments[index],
            audio=False,
        )
        return SegmentDone(index, frames, swapper.counts.faces, swapper.counts.frames_without_faces)


def segment_path(folder: Path, index: int, suffix: str) -> Path:
    return folder / f"segment-{index:06d}{suffix}"


def swap_video(
    source: Path,
    target: Path,
    models: SwapModels,
    *,
    workers: int,
    resources: WorkerResources,
    batch_frames: int,
    segment_seconds: float,
) -> Iterator[SegmentDone]:
    """Writes `target` from `source` with every frame swapped, yielding each segment as the cluster finishes
    it (in any order); the target is joined and appears, whole, after the last one.

    The segments are written into a hidden folder beside `target` (readable and writable by every worker),
    which goes when the run ends, however it ends.
    """
    check_writable_video(source, target)
    segments = keyframe_segments(source, segment_seconds)
    with scratch_folder(target) as folder:
        rows = ray.data.from_items([{INDEX_COLUMN: index} for index in range(len(segments))])
        # A segment is a batch: its frames are batched within it.
        swapped = map_with_workers(
            rows,
            SegmentSwapWorker,
            min(workers, len(segments)),
            resources,
            1,
            {
                "models": models,
                "source": str(source),
                "folder": str(folder),
                "suffix": target.suffix,
                "segments": segments,
                "batch_frames": batch_frames,
            },
        )
        for row in swapped.iter_rows():
            yield SegmentDone(**{name: int(row[name]) for name in SegmentDone.__dataclass_fields__})
        join_segments(source, [segment_path(folder, index, target.suffix) for index in range(len(segments))], target)
