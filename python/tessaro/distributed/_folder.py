"""Photos on the cluster: the files read as a Dataset, swapped by the workers, each written where the
caller says (for a folder, under its own name into the output folder)."""

from __future__ import annotations

import functools
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import ray

from ..media.images import read_alpha, read_image, write_image
from ._dataset import map_with_workers
from ._frames import FACES_COLUMN, FaceSwapWorker
from ._models import SwapModels
from ._resources import WorkerResources

IMAGE_COLUMN = "image"
PATH_COLUMN = "path"
# As read_binary_files names them.
BYTES_COLUMN = "bytes"


@dataclass(frozen=True)
class ImageDone:
    """One image swapped and written: where it came from, where it went, how many faces it had."""

    source: Path
    target: Path
    faces: int


def swap_images(
    targets: dict[Path, Path], models: SwapModels, *, workers: int, resources: WorkerResources, batch_size: int
) -> Iterator[ImageDone]:
    """Swaps each image file of `targets` into the file it maps to, yielding each image as soon as its
    output is written, in any order.

    The files are read by Ray's read tasks, decoded and written by tasks beside the workers; each output
    appears whole or not at all, so a run that stops leaves the images it finished and no part of another.
    """
    by_source = {str(source.absolute()): str(target.absolute()) for source, target in targets.items()}
    files = ray.data.read_binary_files(list(by_source), include_paths=True)
    decoded = files.map(_decoded)
    # A worker more than there are batches would only load its models.
    workers = min(workers, -(-len(targets) // batch_size))
    swapped = map_with_workers(
        decoded,
        FaceSwapWorker,
        workers,
        resources,
        batch_size,
        {"models": models, "column": IMAGE_COLUMN, "channels": "rgb"},
    )
    written = swapped.map(functools.partial(_written, targets=by_source))
    for row in written.iter_rows():
        yield ImageDone(Path(row[PATH_COLUMN]), Path(by_source[row[PATH_COLUMN]]), int(row[FACES_COLUMN]))


def _decoded(row: dict) -> dict:
    # The file's bytes go along for the transparency, which the output keeps.
    return {**row, IMAGE_COLUMN: read_image(Path(row[PATH_COLUMN]), row[BYTES_COLUMN])}


def _written(row: dict, targets: dict[str, str]) -> dict:
    path = Path(row[PATH_COLUMN])
    write_image(Path(targets[row[PATH_COLUMN]]), np.asarray(row[IMAGE_COLUMN]), read_alpha(path, row[BYTES_COLUMN]))
    return {PATH_COLUMN: row[PATH_COLUMN], FACES_COLUMN: row[FACES_COLUMN]}
