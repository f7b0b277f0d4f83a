"""The command's tests: generated models as files, and the command run in-process or as a process."""

from __future__ import annotations

import dataclasses
import os
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

from gpu_libraries import STANDINS, use_standins_where_needed
from models import detector_model, swapper_model
from repository import TESTDATA
from tessaro.cli import main


@dataclass(frozen=True)
class Models:
    detector: Path
    swapper: Path
    latent: Path
    # The generated swapper fills the red channel of each face with the latent's first value.
    red: float

    def options(self) -> list[str]:
        return [
            "--detector",
            str(self.detector),
            "--swapper",
            str(self.swapper),
            "--latent",
            str(self.latent),
            "--device",
            "cpu",
        ]


@pytest.fixture(scope="session")
def generated_models(tmp_path_factory) -> Models:
    """The generated detector (faces wherever the image is bright), tint swapper and a latent, as files."""
    folder = tmp_path_factory.mktemp("models")
    (folder / "detector.onnx").write_bytes(detector_model(9))
    (folder / "swapper.onnx").write_bytes(swapper_model())
    # No red: whatever red a face had shows where it went.
    latent = np.zeros(512, dtype=np.float32)
    latent[1] = 1.0
    np.save(folder / "latent.npy", latent)
    return Models(folder / "detector.onnx", folder / "swapper.onnx", folder / "latent.npy", float(latent[0]))


@pytest.fixture
def models(generated_models, monkeypatch) -> Models:
    # A developer's own model variables must not reach the tests.
    for variable in ("TESSARO_DETECTOR", "TESSARO_SWAPPER", "TESSARO_ENCODER"):
        monkeypatch.delenv(variable, raising=False)
    return generated_models


@pytest.fixture
def testdata() -> Path:
    if not (TESTDATA / "scrfd.onnx").is_file():
        pytest.skip(f"the trained face detector and the photographs are not at {TESTDATA}")
    return TESTDATA


@pytest.fixture
def face_models(models, testdata) -> Models:
    """The trained face detector, which finds a face where there is one, with the generated swapper and latent."""
    return dataclasses.replace(models, detector=testdata / "scrfd.onnx")


@pytest.fixture
def run_command(capsys) -> Callable[..., tuple[int, str, str]]:
    """Runs the command in-process: its exit status, standard output and standard error."""

    def run(*argv) -> tuple[int, str, str]:
        status = main([str(argument) for argument in argv])
        captured = capsys.readouterr()
        return status, captured.out, captured.err

    return run


@pytest.fixture
def command_environment() -> dict[str, str]:
    """The environment for the command as a process: the stand-ins first on its path where the tests use them."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("TESSARO_")}
    if use_standins_where_needed():
        environment["PYTHONPATH"] = os.pathsep.join(filter(None, [str(STANDINS), environment.get("PYTHONPATH")]))
    return environment


@pytest.fixture
def run_process(tmp_path, command_environment) -> Callable[..., subprocess.CompletedProcess]:
    """Runs a command as a process in `tmp_path` and waits for it."""

    def run(*command) -> subprocess.CompletedProcess:
        return subprocess.run(
            [str(part) for part in command],
            cwd=tmp_path,
            env=command_environment,
            capture_output=True,
            text=True,
            timeout=120,
            check=False,
        )

    return run


@pytest.fixture
def tessaro_script() -> Path:
    """The console script pip installed beside this interpreter."""
    return Path(sys.executable).parent / "tessaro"
