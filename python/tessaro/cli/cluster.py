"""``tessaro swap --ray``: the same swap, by a pool of workers on a Ray cluster (see tessaro.distributed)."""

from __future__ import annotations

import argparse
import contextlib
import math
import re
import time
from pathlib import Path

import numpy as np
from PIL import Image

from tessaro.faces import SwapCounts
from tessaro.media.atomic_output import output_folder, remove_leftovers
from tessaro.media.errors import MediaError
from tessaro.media.images import image_frames, is_transparent, keeps_alpha, read_image
from tessaro.media.kinds import InputKind, input_kind
from tessaro.media.video import left_out_streams, video_info

from .arguments import DEFAULT_SEGMENT_SECONDS, LOCAL_RAY, tiling_for
from .console import Console, counted
from .errors import CommandError
from .inputs import swap_output
from .latent import load_latent
from .models import check_models
from .not_written import named, not_written
from .progress import progress_bar
from .swap import MAX_FACES_PER_RUN, folder_images, report_swap

# Photos handed to a worker at a time: enough to keep a GPU busy between batches, few enough to spread a
# small folder over every worker.
PHOTOS_PER_BATCH = 4
# A line of a Python traceback that names an error: "module.Name: message".
_ERROR_LINE = re.compile(r"([A-Za-z_][\w.]*): (.+)")
# The errors whose message is a whole line for the user, by the names a traceback gives them.
_OWN_ERRORS = (CommandError, MediaError)
_OWN_ERROR_NAMES = {f"{error.__module__}.{error.__qualname__}" for error in _OWN_ERRORS}


def swap_on_cluster(arguments: argparse.Namespace, console: Console) -> int:
    kind = input_kind(arguments.input)
    out = swap_output(arguments.input, kind, arguments.out)
    if kind is InputKind.VIDEO:
        for line in left_out_streams(arguments.input, out):
            console.warn(line)
        if _loses_transparency(arguments.input, out):
            console.warn(
                f"a cluster run writes the frames of {arguments.input} without their transparency; swap it without "
                "--ray to keep it"
            )
    images = folder_images(arguments.input, out, console) if kind is InputKind.FOLDER else []
    # The models load on the workers; a missing one is reported here, before the cluster is reached.
    check_models(arguments, encoder=arguments.source is not None)
    latent = load_latent(arguments.latent) if arguments.latent is not None else None
    source = read_image(arguments.source, max_pixels=arguments.max_pixels) if latent is None else None

    from tessaro.distributed import build_engines_on_every_node, prepare_workers, swap_models

    with contextlib.ExitStack() as session:
        # Last of all, once Ray has stopped its workers: what they were writing when the run was interrupted.
        session.callback(remove_leftovers, out if kind is InputKind.FOLDER else out.parent)
        _connect(session, arguments.ray, console, arguments.verbose)
        resources, workers = prepare_workers(arguments.device, arguments.workers, cpus_per_worker=1)
        if source is not None:
            latent = _on_cluster(lambda: _latent_on_a_worker(arguments, source, resources), "the identity")
        models = swap_models(
            arguments.detector,
            arguments.swapper,
            latent,
            backend=arguments.backend,
            resources=resources,
            threshold=arguments.threshold,
            tiling=tiling_for(arguments, kind is InputKind.VIDEO),
            max_batch=MAX_FACES_PER_RUN,
            engine_dir=arguments.engine_dir,
        )
        _on_cluster(lambda: build_engines_on_every_node(models, resources), "the TensorRT engines")
        started = time.monotonic()
        failed: list[Path] = []
        if kind is InputKind.VIDEO:
            counts, segments = _swap_video(arguments, out, models, workers, resources, console)
            # One worker a segment at most: the pool is no larger.
            workers = min(workers, segments)
        else:
            targets = {image: out / image.name for image in images} if images else {arguments.input: out}
            counts, failed = _swap_photos(targets, kind, models, workers, resources, console, arguments.max_pixels)
            workers = min(workers, -(-len(targets) // PHOTOS_PER_BATCH))
        seconds = time.monotonic() - started
    report_swap(arguments.input, kind, out, counts, console)
    unit = "frame" if kind is InputKind.VIDEO else "image"
    console.say(
        f"{counted(counts.frames, unit)} in {seconds:.1f} s on {counted(workers, 'worker')}: "
        f"{counts.frames / seconds if seconds > 0 else 0.0:.1f} {unit}s per second"
    )
    if failed:
        raise not_written(failed, len(images) or 1)
    return 0


def _connect(session: contextlib.ExitStack, address: str, console: Console, verbose: bool) -> None:
    """Ray connected to the cluster of --ray for the rest of `session`; CommandError when it cannot be reached."""
    from tessaro.distributed import ClusterUnreachable, ray_session

    try:
        session.enter_context(
            ray_session(None if address == LOCAL_RAY else address, quiet=console.quiet, worker_output=verbose)
        )
    except ClusterUnreachable as error:
        raise CommandError(str(error)) from None


def _swap_photos(
    targets: dict[Path, Path], kind: InputKind, models, workers: int, resources, console: Console, max_pixels: int
) -> tuple[SwapCounts, list[Path]]:
    """The photos swapped into their targets: what was swapped, and the photos that could not be read or written
    (each said as it failed)."""
    from tessaro.distributed import swap_images

    folders = contextlib.ExitStack()
    for folder in {target.parent for target in targets.values()}:
        folders.enter_context(output_folder(folder))
    counts = SwapCounts()
    # What the workers say they wrote: no file's time tells it (a stale file of an output's name, a shared
    # folder's clock).
    written: set[Path] = set()
    failed: list[Path] = []
    try:
        with folders, progress_bar(console, len(targets), "image", "swap") as progress:
            for image in swap_images(
                targets,
                models,
                workers=workers,
                resources=resources,
                batch_size=PHOTOS_PER_BATCH,
                max_pixels=max_pixels,
            ):
                if image.error:
                    console.warn(f"{image.error}; not written")
                    failed.append(image.source)
                else:
                    written.add(image.source)
                    counts.add(SwapCounts(1, image.faces))
                    if not image.faces and kind is InputKind.FOLDER:
                        console.warn(f"no faces found in {image.source}; written unchanged")
                progress.update()
    except Exception as error:
        if _raised_here(error):
            raise
        missing = [source for source in targets if source.absolute() not in written]
        raise CommandError(
            f"the cluster could not finish: {_reason(error)}; "
            f"{len(targets) - len(missing)} of {counted(len(targets), 'image')} written, "
            f"not written: {named(missing)}"
        ) from None
    return counts, failed


def _loses_transparency(source: Path, out: Path) -> bool:
    """Whether the transparency of the animated image `source` is lost in `out`, a format that would keep it: the
    cluster's frames go through FFmpeg as colour alone, where the local run writes them through Pillow."""
    image_format = Image.registered_extensions().get(out.suffix.lower())
    return (
        image_frames(source) > 1 and image_format is not None and keeps_alpha(image_format) and is_transparent(source)
    )


def _swap_video(
    arguments: argparse.Namespace, out: Path, models, workers: int, resources, console: Console
) -> tuple[SwapCounts, int]:
    """The video swapped into `out`: what was swapped, and in how many segments."""
    from tessaro.distributed import swap_video

    counts = SwapCounts()
    segments = 0
    seconds = arguments.segment_seconds or DEFAULT_SEGMENT_SECONDS
    if image_frames(arguments.input):
        # An animated image is one segment: its frames may build on each other beyond any keyframe.
        seconds = math.inf
    try:
        with (
            output_folder(out.parent),
            progress_bar(console, video_info(arguments.input).frames, "frame", "swap") as progress,
        ):
            for segment in swap_video(
                arguments.input,
                out,
                models,
                workers=workers,
                resources=resources,
                batch_frames=arguments.batch_frames,
                segment_seconds=seconds,
            ):
                counts.add(SwapCounts(segment.frames, segment.faces, segment.frames_without_faces))
                segments += 1
                progress.update(segment.frames)
    except Exception as error:
        if _raised_here(error):
            raise
        raise CommandError(
            f"the cluster could not finish {arguments.input}: {_reason(error)}; nothing was written to {out}"
        ) from None
    return counts, segments


def _latent_on_a_worker(arguments: argparse.Namespace, source: np.ndarray, resources):
    """The identity of the --source photo `source`, read by the detector and encoder on a worker's device."""
    from tessaro.distributed import run_on_a_worker

    on_device = argparse.Namespace(**{**vars(arguments), "device": resources.device})
    return run_on_a_worker(_latent_from_source, on_device, source, resources=resources)


def _latent_from_source(arguments: argparse.Namespace, source: np.ndarray) -> np.ndarray:
    from .latent import latent_from_face
    from .models import open_detector, open_encoder

    detector, encoder = open_detector(arguments), open_encoder(arguments)
    return latent_from_face(arguments.source, source, detector, encoder, arguments.threshold, Console())


def _on_cluster(work, what: str):
    """`work`'s result; a failure on the cluster reported as the one line of the error behind it."""
    try:
        return work()
    except Exception as error:
        if _raised_here(error):
            raise
        raise CommandError(f"the cluster could not prepare {what}: {_reason(error)}") from None


def _raised_here(error: BaseException) -> bool:
    """Whether `error` is the command's own, not one that a task raised on the cluster and Ray passed on
    (as an exception of both Ray's type and the task's)."""
    return isinstance(error, _OWN_ERRORS) and not _from_ray(error)


def _reason(error: BaseException) -> str:
    """What went wrong on the cluster, in a line: the first error of the chain that ended the run, as the
    command would say it."""
    # A task's own error, where Ray passes it on; Ray's wrappers of a worker's error hold nothing of it.
    cause = getattr(error, "cause", None)
    if isinstance(cause, BaseException) and cause is not error and not _from_ray(cause):
        return _reason(cause)
    if isinstance(error, _OWN_ERRORS) and not _from_ray(error):
        return str(error)
    # Ray keeps a task's error as the text of its traceback, which begins with the first error of the chain.
    for line in str(error).splitlines():
        found = _ERROR_LINE.match(line)
        if found:
            name, message = found.groups()
            return message if name in _OWN_ERROR_NAMES else f"{name.rsplit('.', 1)[-1]}: {message}"
    lines = [line for line in str(error).splitlines() if line.strip()]
    return f"{type(error).__name__}: {lines[-1] if lines else 'no message'}"


def _from_ray(error: BaseException) -> bool:
    from tessaro.distributed import raised_on_cluster

    return raised_on_cluster(error)
