"""What each worker reserves on the cluster: a GPU where the cluster has GPUs, else CPU cores of its own."""

from __future__ import annotations

from dataclasses import dataclass

import ray

# Cores a CPU-only machine keeps for reading and writing files, so the workers never starve the reads.
CPUS_LEFT_FOR_READING = 2


@dataclass(frozen=True)
class WorkerResources:
    """The resources of one worker as ``map_batches`` takes them, and the device its models run on."""

    ray_arguments: dict
    device: str
    onnx_threads: int | None


def cluster_has_gpus() -> bool:
    return ray.cluster_resources().get("GPU", 0) > 0


def worker_resources(device: str, cpus_per_worker: int) -> WorkerResources:
    """One GPU per worker on a cluster with GPUs: Ray makes it the worker's only visible one, so a CUDA
    device is "cuda:0" there. On a cluster without GPUs, `cpus_per_worker` cores, ONNX Runtime held to as
    many threads, and `device` as given (the CPU, or a CUDA device that the CPU stand-ins provide)."""
    if cluster_has_gpus():
        return WorkerResources({"num_gpus": 1}, "cuda:0" if "cuda" in device else device, None)
    return WorkerResources({"num_cpus": cpus_per_worker}, device, cpus_per_worker)


def default_workers(cpus_per_worker: int) -> int:
    """One worker per GPU of the cluster; without GPUs, as many as its cores hold beside the reads."""
    resources = ray.cluster_resources()
    gpus = int(resources.get("GPU", 0))
    if gpus:
        return gpus
    return max(1, (int(resources.get("CPU", 1)) - CPUS_LEFT_FOR_READING) // cpus_per_worker)
