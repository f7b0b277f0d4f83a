"""Ray connected for a run, and the errors that come back from the cluster told from the caller's own."""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Callable, Iterator
from typing import Any

import ray
import ray.data
from ray.exceptions import RayError

from ._resources import WorkerResources

# Ray's own address for a new instance of this machine's own.
_NEW_INSTANCE = "local"


class ClusterUnreachable(ConnectionError):
    """Ray could not connect to the cluster at the address given; the message says why, in one line."""


@contextlib.contextmanager
def ray_session(address: str | None = None, *, quiet: bool = False, worker_output: bool = True) -> Iterator[None]:
    """Ray connected for the block: the process's own connection where it has one already, else the cluster
    at `address` (as ``ray.init`` takes it) or, for None, a new instance of this machine's own, shut down after
    the block.

    `quiet` keeps Ray's lines to warnings and errors, its workers' and Ray Data's progress bars too;
    `worker_output` False keeps what the workers print (the models' set-up blocks) in their logs.
    """
    if ray.is_initialized():
        yield
        return
    if address is None:
        address = _NEW_INSTANCE
    options: dict[str, Any] = {"include_dashboard": False} if address == _NEW_INSTANCE else {}
    if quiet:
        # Ray Data sets up its logger when it is imported.
        options.update(log_to_driver=False, logging_level=logging.WARNING)
        logging.getLogger("ray.data").setLevel(logging.WARNING)
    elif not worker_output:
        options.update(log_to_driver=False)
    try:
        ray.init(address=address, **options)
    except (ConnectionError, ValueError, RuntimeError) as error:
        raise ClusterUnreachable(f"cannot reach the Ray cluster at {address}: {error}") from None
    try:
        ray.data.DataContext.get_current().enable_progress_bars = not quiet
        yield
    finally:
        ray.shutdown()


def run_on_a_worker(function: Callable[..., Any], *arguments, resources: WorkerResources) -> Any:
    """`function(*arguments)` run by a task with a worker's `resources`, and its result."""
    task = ray.remote(function).options(**resources.ray_arguments)
    return ray.get(task.remote(*arguments))


def raised_on_cluster(error: BaseException) -> bool:
    """Whether `error` came back from the cluster: a task's error that Ray passed on (as an exception of both
    Ray's type and the task's), or one of Ray's own."""
    return isinstance(error, RayError)
