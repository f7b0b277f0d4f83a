"""TensorRT engines built once per machine, before any worker starts.

A TensorRT class builds its engine on first construction and caches it; workers starting together on a
machine would each find no engine and all build it at once. So one task per machine builds them first,
and the workers then only load them.
"""

from __future__ import annotations

import ray
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

from ._models import SwapModels, open_detector_and_swapper
from ._resources import WorkerResources
from ._session import gpu_safe_task


def build_engines_on_every_node(models: SwapModels, resources: WorkerResources) -> None:
    """Builds the engines of `models` into the engine cache of every node that can run a worker; nothing
    for the ONNX Runtime back end."""
    if models.backend != "trt":
        return
    build = gpu_safe_task(_build_engines, resources)
    builds = [
        build.options(scheduling_strategy=NodeAffinitySchedulingStrategy(node_id, soft=False)).remote(models)
        for node_id in _nodes_for(resources)
    ]
    ray.get(builds)


def _build_engines(models: SwapModels) -> None:
    open_detector_and_swapper(models)


def _nodes_for(resources: WorkerResources) -> list[str]:
    """The live nodes with room for one worker."""
    needed = {"GPU" if name == "num_gpus" else "CPU": amount for name, amount in resources.ray_arguments.items()}
    return [
        node["NodeID"]
        for node in ray.nodes()
        if node["Alive"] and all(node["Resources"].get(name, 0) >= amount for name, amount in needed.items())
    ]
