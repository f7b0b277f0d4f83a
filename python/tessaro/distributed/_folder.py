"""Photos on the cluster: the files read as a Dataset, swapped by the workers, each written where the
caller says (for a folder, under its own name into the output folder)."""

from __future__ import annotations

import functools
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import ray

from ..media.errors import MediaError, describe
from ..media.images import (
    DEFAULT_MAX_PIXELS,
    image_frames,
    read_alpha,
    read_deep,
    read_image,
    read_metadata,
    write_deep,
    write_image,
)
from ._dataset import map_with_workers
from ._frames import FACES_COLUMN, FaceSwapWorker
from ._models import SwapModels
from ._resources import WorkerResources

IMAGE_COLUMN = "image"
PATH_COLUMN = "path"
BYTES_COLUMN = "bytes"
# Why a file could not be read or written; empty for one that was.
ERROR_COLUMN = "error"


@dataclass(frozen=True)
class ImageDone:
    """One image swapped and written: where it came from, where it went, how many faces it had; or, with `error`,
    why it could not be read or written (then nothing was written for it)."""

    source: Path
    target: Path
    faces: int
    error: str | None = None


def swap_images(
    targets: dict[Path, Path],
    models: SwapModels,
    *,
    workers: int,
    resources: WorkerResources,
    batch_size: int,
    max_pixels: int = DEFAULT_MAX_PIXELS,
) -> Iterator[ImageDone]:
    """Swaps each image file of `targets` into the file it maps to, yielding each image as soon as its
    output is written, in any order; an image that cannot be read or written is yielded with its error, and the
    others go on, an image of more than `max_pixels` pixels among them.

    The files are read, decoded and written by tasks beside the workers; each output appears whole or not at
    all, so a run that stops leaves the images it finished and no part of another.
    """
    by_source = {str(source.absolute()): str(target.absolute()) for source, target in targets.items()}
    files = ray.data.from_items([{PATH_COLUMN: path} for path in by_source])
    decoded = files.map(functools.partial(_decoded, max_pixels=max_pixels))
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
    written = swapped.map(functools.partial(_written, targets=by_source, max_pixels=max_pixels))
    for row in written.iter_rows():
        yield ImageDone(
            Path(row[PATH_COLUMN]),
            Path(by_source[row[PATH_COLUMN]]),
            int(row[FACES_COLUMN]),
            str(row[ERROR_COLUMN]) or None,
        )


def _decoded(row: dict, max_pixels: int) -> dict:
    """The file of the row read and decoded; a file that cannot be, with its error and a pixel in its place."""
    path = Path(row[PATH_COLUMN])
    try:
        frames = image_frames(path)
        if frames > 1:
            raise MediaError(
                f"{path} has {frames} frames, and a cluster run swaps still images: swap it without --ray, which "
                "writes every frame"
            )
        data = path.read_bytes()
        # The file's bytes go along for the transparency, which the output keeps.
        return {
            **row,
            BYTES_COLUMN: data,
            IMAGE_COLUMN: read_image(path, data, max_pixels=max_pixels),
            ERROR_COLUMN: "",
        }
    except OSError as error:
        failure = f"cannot read {path}: {describe(error)}"
    except MediaError as error:
        failure = str(error)
    return {**row, BYTES_COLUMN: b"", IMAGE_COLUMN: np.zeros((1, 1, 3), dtype=np.uint8), ERROR_COLUMN: failure}


def _written(row: dict, targets: dict[str, str], max_pixels: int) -> dict:
    path = Path(row[PATH_COLUMN])
    failure = str(row[ERROR_COLUMN])
    if not failure:
        try:
            data, target = row[BYTES_COLUMN], Path(targets[row[PATH_COLUMN]])
            image, metadata = np.asarray(row[IMAGE_COLUMN]), read_metadata(path, data)
            deep = read_deep(path, data)
            if deep is None:
                write_image(target, image, read_alpha(path, data, max_pixels=max_pixels), metadata)
            else:
                # Its pixels of more than 8 bits kept, but where the swap changed them.
                write_deep(target, deep, image, read_image(path, data, max_pixels=max_pixels), metadata)
        except MediaError as error:
            failure = str(error)
    return {PATH_COLUMN: row[PATH_COLUMN], FACES_COLUMN: row[FACES_COLUMN], ERROR_COLUMN: failure}
