"""Ray connected for a run, and the errors that come back from the cluster told from the caller's own."""

from __future__ import annotations

import contextlib
import logging
import re
import socket
from collections.abc import Callable, Iterator
from typing import Any

import ray
import ray.data
from ray.exceptions import RayError

from ._resources import WorkerResources

# Ray's own address for a new instance of this machine's own.
_NEW_INSTANCE = "local"
# How long a cluster's address may take to answer before it counts as unreachable.
CONNECT_SECONDS = 30.0
_HOST_AND_PORT = re.compile(r"(?:ray://)?(?P<host>\[[^\]]+\]|[^:/\[\]]+):(?P<port>\d+)")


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
    _check_reachable(address)
    options: dict[str, Any] = {"include_dashboard": False} if address == _NEW_INSTANCE else {}
    if quiet:
        # Ray Data sets up its logger when it is imported.
        options.update(log_to_driver=False, logging_level=logging.WARNING)
        logging.getLogger("ray.data").setLevel(logging.WARNING)
        # Its one warning says that the progress bars are off, which quiet asked for.
        logging.getLogger("ray.data._internal.progress").setLevel(logging.ERROR)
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


def _check_reachable(address: str) -> None:
    """ClusterUnreachable at once where nothing answers at the host and port of `address` (HOST:PORT or
    ray://HOST:PORT): Ray itself would try for many minutes. Other addresses (auto, local) are Ray's to find."""
    host, port = _host_and_port(address)
    if host is None:
        return
    try:
        with socket.create_connection((host, port), timeout=CONNECT_SECONDS):
            pass
    except OSError as error:
        reason = "no answer" if isinstance(error, TimeoutError) else (error.strerror or str(error)).lower()
        raise ClusterUnreachable(
            f"cannot reach the Ray cluster at {address}: {reason} at {host}:{port} within {CONNECT_SECONDS:g} s"
        ) from None


def _host_and_port(address: str) -> tuple[str | None, int]:
    match = _HOST_AND_PORT.fullmatch(address)
    if match is None:
        return None, 0
    return match.group("host").strip("[]"), int(match.group("port"))


def run_on_a_worker(function: Callable[..., Any], *arguments, resources: WorkerResources) -> Any:
    """`function(*arguments)` run by a task with a worker's `resources`, and its result."""
    return ray.get(gpu_safe_task(function, resources).remote(*arguments))


def gpu_safe_task(function: Callable[..., Any], resources: WorkerResources):
    """`function` as a Ray task that takes a worker's `resources`; one that takes a GPU runs in a process of its
    own, which ends with it.

    Ray ends a GPU task's process only for resources given where the task is made (``ray.remote(num_gpus=1)``
    sets ``max_calls=1``, ``.options(num_gpus=1)`` does not): otherwise the process keeps the task's CUDA
    context, and its memory, on the GPU that the next worker is given.
    """
    return ray.remote(**resources.ray_arguments)(function)


def raised_on_cluster(error: BaseException) -> bool:
    """Whether `error` came back from the cluster: a task's error that Ray passed on (as an exception of both
    Ray's type and the task's), or one of Ray's own."""
    return isinstance(error, RayError)
