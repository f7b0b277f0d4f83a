"""The cluster tests: one small Ray instance per test module, with the CPU stand-ins on its workers' path where
the session uses them; the command's generated models and media; a time limit on every test."""

from __future__ import annotations

import signal
from pathlib import Path

import pytest

from cluster_testing import CLUSTER_CPUS
from gpu_libraries import STANDINS, use_standins_where_needed

# Seconds a cluster test may take before it fails: a lost batch shows as a hang, never as a pass.
TEST_SECONDS = 240


@pytest.fixture(scope="module")
def cluster():
    """A Ray instance for the module's tests, shut down after them."""
    import ray

    environment = {"PYTHONPATH": str(STANDINS)} if use_standins_where_needed() else {}
    context = ray.init(
        num_cpus=CLUSTER_CPUS, include_dashboard=False, log_to_driver=False, runtime_env={"env_vars": environment}
    )
    ray.data.DataContext.get_current().enable_progress_bars = False
    yield context
    ray.shutdown()


@pytest.fixture(scope="module")
def cluster_logs(cluster) -> Path:
    """The folder of the cluster's logs, where its workers' standard output goes."""
    return Path(cluster.address_info["session_dir"]) / "logs"


@pytest.fixture(autouse=True)
def time_limit(request):
    if request.node.get_closest_marker("ray") is None:
        yield
        return

    def expired(signum, frame):
        raise TimeoutError(f"the test ran past {TEST_SECONDS} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(TEST_SECONDS)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="session")
def swap_models(tmp_path_factory):
    """The generated detector (boxes wide enough that a square gives a few faces), the tint swapper and a
    latent, as files, with the command's options for them."""
    import numpy as np

    from models import detector_model, swapper_model

    folder = tmp_path_factory.mktemp("models")
    (folder / "detector.onnx").write_bytes(detector_model(9, box_distance=32))
    (folder / "swapper.onnx").write_bytes(swapper_model())
    latent = np.zeros(512, dtype=np.float32)
    latent[0] = 0.9
    np.save(folder / "latent.npy", latent)
    return folder


@pytest.fixture
def run_command(capsys, monkeypatch):
    """Runs the command in-process: its exit status, standard output and standard error."""
    from tessaro.cli import main

    for variable in ("TESSARO_DETECTOR", "TESSARO_SWAPPER", "TESSARO_ENCODER"):
        monkeypatch.delenv(variable, raising=False)

    def run(*argv) -> tuple[int, str, str]:
        status = main([str(argument) for argument in argv])
        captured = capsys.readouterr()
        return status, captured.out, captured.err

    return run
