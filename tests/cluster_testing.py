"""What the cluster tests share: the size of their Ray instance and the command's options for the generated
models."""

from __future__ import annotations

from pathlib import Path

# Four CPUs: two workers of one each, and two for the tasks that read and write the files, which the
# workers would otherwise starve.
CLUSTER_CPUS = 4
WORKERS = 2


def model_options(folder: Path, *extra) -> list[str]:
    return [
        "--detector",
        str(folder / "detector.onnx"),
        "--swapper",
        str(folder / "swapper.onnx"),
        "--latent",
        str(folder / "latent.npy"),
        *map(str, extra),
    ]
