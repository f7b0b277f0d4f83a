"""`swap_dataset`: a Ray Dataset of images through a pool of stateful swap workers."""

from __future__ import annotations

import warnings
from pathlib import Path

import ray
from ray.util.annotations import RayDeprecationWarning

from ..faces import read_latent
from ._engines import build_engines_on_every_node
from ._frames import CHANNEL_ORDERS, FaceSwapWorker
from ._models import SwapModels
from ._resources import WorkerResources, default_workers, worker_resources

# A worker that dies (a killed process, the memory gone) is started again as often as it takes, and the
# batch it held is run again up to this many times: a batch that kills every worker it meets fails the run
# instead of killing workers for ever.
BATCH_RETRIES = 3


def swap_dataset(
    ds: ray.data.Dataset,
    *,
    detector,
    swapper,
    latent,
    backend: str = "trt",
    workers: int | None = None,
    batch_size: int = 16,
    device: str = "cuda",
    threshold: float = 0.5,
    tiling: str = "auto",
    max_batch: int = 16,
    engine_dir=None,
    cpus_per_worker: int = 1,
    column: str = "image",
    channels: str = "rgb",
) -> ray.data.Dataset:
    """`ds` with the faces of the images in `column` swapped to the identity `latent`, and a column
    ``faces`` with the number of faces swapped in each.

    The images are HWC uint8 NumPy arrays in `channels` order ("rgb", as ``ray.data.read_images`` gives
    them, or "bgr"); they may differ in size. `detector` and `swapper` are model paths readable on every
    node, `latent` 512 values or the path of a .npy file of them. `workers` stateful workers (default: one
    per GPU of the cluster, or on a cluster without GPUs as many as its cores hold) each keep a FaceSwapper
    on one GPU, or on `cpus_per_worker` cores; they get `batch_size` images at a time and swap at most
    `max_batch` faces in one network run; `tiling` is find_faces's ("off" for a video's frames). With the
    TensorRT back end the engines are built first, once per machine, into the engine cache `engine_dir`
    (default: the user's cache folder on each machine).
    """
    if channels not in CHANNEL_ORDERS:
        raise ValueError(f"channels must be one of {', '.join(map(repr, CHANNEL_ORDERS))}, not {channels!r}")
    resources, workers = prepare_workers(device, workers, cpus_per_worker)
    models = swap_models(
        detector,
        swapper,
        latent,
        backend=backend,
        resources=resources,
        threshold=threshold,
        max_batch=max_batch,
        engine_dir=engine_dir,
        tiling=tiling,
    )
    build_engines_on_every_node(models, resources)
    return map_with_workers(
        ds, FaceSwapWorker, workers, resources, batch_size, {"models": models, "column": column, "channels": channels}
    )


def prepare_workers(device: str, workers: int | None, cpus_per_worker: int) -> tuple[WorkerResources, int]:
    """Each worker's resources, and the number of workers (checked, or the default)."""
    if type(cpus_per_worker) is not int or cpus_per_worker < 1:
        raise ValueError(f"cpus_per_worker must be a positive int, not {cpus_per_worker!r}")
    if workers is None:
        workers = default_workers(cpus_per_worker)
    elif type(workers) is not int or workers < 1:
        raise ValueError(f"workers must be a positive int or None, not {workers!r}")
    return worker_resources(device, cpus_per_worker), workers


def swap_models(
    detector,
    swapper,
    latent,
    *,
    backend: str,
    resources: WorkerResources,
    threshold: float,
    max_batch: int,
    engine_dir,
    tiling: str = "auto",
) -> SwapModels:
    return SwapModels(
        detector=Path(detector),
        swapper=Path(swapper),
        latent=read_latent(latent),
        backend=backend,
        device=resources.device,
        threshold=threshold,
        tiling=tiling,
        max_batch=max_batch,
        engine_dir=Path(engine_dir) if engine_dir is not None else None,
        onnx_threads=resources.onnx_threads,
    )


def map_with_workers(
    ds: ray.data.Dataset,
    worker_class: type,
    workers: int,
    resources: WorkerResources,
    batch_size: int,
    constructor_kwargs: dict,
) -> ray.data.Dataset:
    """`ds` through a fixed pool of `workers` instances of `worker_class`, restarted when they die."""
    with warnings.catch_warnings():
        # Ray 2.61 deprecates the remote arguments of map_batches but has no other way to bound the retries
        # of a worker's batch (it restarts dead workers without end by itself).
        warnings.filterwarnings("ignore", "`ray_remote_args` is deprecated", RayDeprecationWarning)
        return ds.map_batches(
            worker_class,
            compute=ray.data.ActorPoolStrategy(size=workers),
            batch_size=batch_size,
            batch_format="numpy",
            fn_constructor_kwargs=constructor_kwargs,
            udf_modifying_row_count=False,
            max_task_retries=BATCH_RETRIES,
            **resources.ray_arguments,
        )
