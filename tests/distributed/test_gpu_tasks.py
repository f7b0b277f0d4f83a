"""A task that takes a GPU ends its process when it ends, so that no CUDA context of it stays on the GPU that the
next worker is given."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from gpu_libraries import STANDINS, use_standins_where_needed

pytestmark = pytest.mark.ray


@pytest.fixture(scope="module")
def cluster_with_a_gpu():
    """A Ray instance that declares one GPU (none is needed: Ray only counts it)."""
    import ray

    # The workers import this module for the tasks' function.
    paths = [str(STANDINS)] if use_standins_where_needed() else []
    environment = {"PYTHONPATH": os.pathsep.join([*paths, str(STANDINS.parent), str(Path(__file__).parent)])}
    ray.init(
        num_cpus=2, num_gpus=1, include_dashboard=False, log_to_driver=False, runtime_env={"env_vars": environment}
    )
    yield
    ray.shutdown()


def process_id() -> int:
    return os.getpid()


def test_three_gpu_tasks_run_in_three_processes(cluster_with_a_gpu):
    import ray

    from tessaro.distributed import WorkerResources, run_on_a_worker

    resources = WorkerResources({"num_gpus": 1}, "cuda:0", None)
    processes = {run_on_a_worker(process_id, resources=resources) for _ in range(3)}
    # Given through .options(), the same GPU reaches Ray too late to end the process: what the test guards.
    kept = ray.remote(process_id).options(num_gpus=1)
    kept_processes = {ray.get(kept.remote()) for _ in range(3)}

    assert len(processes) == 3
    assert len(kept_processes) == 1
