"""Test session setup: real GPU libraries where they run, CPU stand-ins elsewhere, chosen before any import;
and the TensorRT engines of the test networks, built once per session."""

import os
import subprocess
from pathlib import Path

import pytest

from gpu_libraries import use_standins_where_needed
from models import detector_model, swapper_model

use_standins_where_needed()

from trt_testing import EngineCache  # noqa: E402 - imports CuPy, which must be chosen first


@pytest.fixture(scope="session")
def engine_cache(tmp_path_factory) -> EngineCache:
    """The session's engines of the test networks, by model, input shape and max_batch."""
    return EngineCache(tmp_path_factory.mktemp("engines"))


@pytest.fixture(scope="session")
def scrfd_like(engine_cache) -> bytes:
    """The nine-output test detector, laid out as the trained one, as an engine for 640 by 640 images."""
    return engine_cache.engine(detector_model(9), (1, 3, 640, 640))


@pytest.fixture(scope="session")
def swap_engine(engine_cache) -> bytes:
    """The test swap network as an engine for 128 by 128 faces, up to 16 a run."""
    return engine_cache.engine(swapper_model(), (1, 3, 128, 128))


@pytest.fixture
def small_disk(tmp_path):
    """Mounts a tmpfs of the given options on a new folder (unmounted afterwards); needs root."""
    mounted = []

    def mount(name: str, options: str) -> Path:
        folder = tmp_path / name
        folder.mkdir()
        if os.geteuid() != 0:
            pytest.skip("mounting a file system needs root")
        result = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)], capture_output=True, text=True, check=False
        )
        if result.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {result.stderr.strip()}")
        mounted.append(folder)
        return folder

    yield mount
    for folder in mounted:
        subprocess.run(["umount", "-l", str(folder)], check=True)
