"""pyproject.toml's extras: an install gets one ONNX Runtime, and each GPU extra the builds of one CUDA major."""

from __future__ import annotations

import re
import tomllib

import pytest

# packaging comes with ONNX Runtime, both its CPU and its GPU builds.
from packaging.requirements import Requirement

from repository import REPOSITORY

PROJECT = tomllib.loads((REPOSITORY / "pyproject.toml").read_text())["project"]
EXTRAS = PROJECT["optional-dependencies"]
# The extras of which an install takes exactly one: the kind of machine.
MACHINE_EXTRAS = {"cpu": "onnxruntime", "cuda12": "onnxruntime-gpu", "cuda13": "onnxruntime-gpu"}
ONNX_RUNTIMES = {"onnxruntime", "onnxruntime-gpu"}

# onnxruntime-gpu releases and the CUDA major of the runtime their wheels' METADATA requires
# (nvidia-cuda-runtime-cu12~=12.0 up to 1.26.0; nvidia-cuda-runtime-cu13~=13.0 or nvidia-cuda-runtime~=13.0 after).
ONNX_RUNTIME_GPU_CUDA = {
    "1.21.0": 12,
    "1.22.0": 12,
    "1.23.2": 12,
    "1.24.1": 12,
    "1.24.4": 12,
    "1.25.0": 12,
    "1.26.0": 12,
    "1.27.0": 13,
    "1.28.0": 13,
    "1.30.0": 13,
    "1.31.1": 13,
    "1.32.0": 13,
}
# The extras that bring each GPU package's CUDA libraries, as the packages' metadata names them: cupy-cuda12x and
# cupy-cuda13x 14.0 to 14.2 "ctk" (cuda-toolkit[cublas,cudart,cufft,curand,cusolver,cusparse,nvrtc]), which 13.x
# lacks; onnxruntime-gpu 1.21 to 1.32 "cuda" (nvidia-cuda-nvrtc, -cuda-runtime, -cufft, -curand) and "cudnn".
LIBRARY_EXTRAS = {"cupy": {"ctk"}, "onnxruntime-gpu": {"cuda", "cudnn"}}
CUPY_WITHOUT_CTK = ["13.6.0"]
# ONNX Runtime before 1.21 has no preload_dlls, which the modules call.
ONNX_RUNTIME_TOO_OLD = ["1.19.0", "1.20.1"]
# The TensorRT majors the code is checked against (the 10.13 and 11.4 APIs), and releases outside them.
TENSORRT_TESTED = ["10.0.1", "10.13.0.35", "10.16.1.11", "11.0.0.114", "11.4.0.106"]
TENSORRT_UNTESTED = ["8.6.1", "9.3.0.post12.dev1", "12.0.0"]


def requirements(extra: str | None) -> dict[str, Requirement]:
    listed = PROJECT["dependencies"] if extra is None else EXTRAS[extra]
    return {requirement.name.lower(): requirement for requirement in map(Requirement, listed)}


def allows(requirement: Requirement, version: str) -> bool:
    return requirement.specifier.contains(version, prereleases=True)


def test_only_the_machine_extra_brings_onnx_runtime_and_then_one():
    others = [None, *sorted(set(EXTRAS) - set(MACHINE_EXTRAS))]
    assert {extra: ONNX_RUNTIMES & set(requirements(extra)) for extra in others} == {extra: set() for extra in others}
    assert {extra: ONNX_RUNTIMES & set(requirements(extra)) for extra in MACHINE_EXTRAS} == {
        extra: {runtime} for extra, runtime in MACHINE_EXTRAS.items()
    }


def test_the_cpu_build_has_preload_dlls():
    onnxruntime = requirements("cpu")["onnxruntime"]
    assert not any(allows(onnxruntime, version) for version in ONNX_RUNTIME_TOO_OLD)
    assert allows(onnxruntime, "1.21.0") and allows(onnxruntime, "1.32.0")


@pytest.mark.parametrize("extra, cuda", [("cuda12", 12), ("cuda13", 13)])
def test_a_gpu_extra_takes_the_builds_of_its_cuda_major(extra, cuda):
    wanted = requirements(extra)

    assert set(wanted) == {f"cupy-cuda{cuda}x", f"tensorrt-cu{cuda}", "onnxruntime-gpu"}
    for name in wanted:
        assert {int(major) for major in re.findall(r"cu(?:da)?(\d+)", name)} <= {cuda}, name
    onnxruntime = wanted["onnxruntime-gpu"]
    assert {version for version, major in ONNX_RUNTIME_GPU_CUDA.items() if allows(onnxruntime, version)} == {
        version for version, major in ONNX_RUNTIME_GPU_CUDA.items() if major == cuda
    }
    assert not any(allows(onnxruntime, version) for version in ONNX_RUNTIME_TOO_OLD)
    tensorrt = wanted[f"tensorrt-cu{cuda}"]
    assert [allows(tensorrt, version) for version in TENSORRT_TESTED] == [True] * len(TENSORRT_TESTED)
    assert [allows(tensorrt, version) for version in TENSORRT_UNTESTED] == [False] * len(TENSORRT_UNTESTED)


@pytest.mark.parametrize("cuda", [12, 13])
def test_a_gpu_extra_brings_the_cuda_libraries_its_packages_load(cuda):
    """A machine with only the driver: CuPy compiles its kernels with NVRTC, ONNX Runtime's CUDA provider loads
    the CUDA runtime and cuDNN; neither package brings them without its extras."""
    wanted = requirements(f"cuda{cuda}")
    cupy = wanted[f"cupy-cuda{cuda}x"]

    assert {name: wanted[name].extras >= extras for name, extras in (
        (f"cupy-cuda{cuda}x", LIBRARY_EXTRAS["cupy"]), ("onnxruntime-gpu", LIBRARY_EXTRAS["onnxruntime-gpu"])
    )} == {f"cupy-cuda{cuda}x": True, "onnxruntime-gpu": True}  # fmt: skip
    assert not any(allows(cupy, version) for version in CUPY_WITHOUT_CTK) and allows(cupy, "14.2.0")


@pytest.mark.parametrize(
    "extra, package, with_extras",
    [
        # --ray ray://HEAD:10001, which the README documents, connects through Ray's client.
        pytest.param("distributed", "ray", {"data", "client"}, id="Ray Data and Ray's client"),
        pytest.param("hub", "huggingface-hub", set(), id="the model hub"),
    ],
)
def test_an_extra_brings_what_its_feature_needs(extra, package, with_extras):
    requirements = [Requirement(text) for text in EXTRAS[extra]]
    (found,) = [requirement for requirement in requirements if requirement.name.replace("_", "-") == package]
    assert with_extras <= found.extras
    assert "tessaro[hub]" in EXTRAS["test"]
