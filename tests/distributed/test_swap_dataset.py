"""swap_dataset: any Dataset of images through the pool of workers gives what FaceSwapper gives locally, with
the faces counted; wrong arguments fail before any worker starts."""

from __future__ import annotations

import contextlib
import io

import cupy as cp
import numpy as np
import pytest
from PIL import Image

from cluster_testing import WORKERS
from media_files import picture, write_picture
from tessaro.detection import OnnxDetector
from tessaro.distributed import swap_dataset
from tessaro.faces import FaceSwapper
from tessaro.swap import OnnxSwapper

pytestmark = pytest.mark.ray


def local_swap(models, rgb: np.ndarray) -> tuple[np.ndarray, int]:
    with contextlib.redirect_stdout(io.StringIO()):
        face_swapper = FaceSwapper(
            OnnxDetector(model_path=str(models / "detector.onnx"), device="cpu"),
            OnnxSwapper(model_path=str(models / "swapper.onnx"), device="cpu"),
            np.load(models / "latent.npy"),
        )
    swapped = face_swapper(cp.asarray(np.ascontiguousarray(rgb[..., ::-1])))
    return np.ascontiguousarray(cp.asnumpy(swapped)[..., ::-1]), len(face_swapper.last_faces[0])


def test_images_of_any_size_read_by_ray_are_swapped_as_locally(cluster, swap_models, tmp_path):
    import ray

    sizes = [(64, 48), (80, 48), (64, 64), (96, 40), (64, 48)]
    for index, (width, height) in enumerate(sizes):
        squares = [(8, 8, 24)] if index != 2 else []
        write_picture(tmp_path / f"{index}.png", picture(width, height, squares))

    photos = ray.data.read_images(str(tmp_path), mode="RGB", include_paths=True)
    rows = swap_dataset(
        photos,
        detector=swap_models / "detector.onnx",
        swapper=swap_models / "swapper.onnx",
        latent=swap_models / "latent.npy",
        backend="onnx",
        device="cpu",
        workers=WORKERS,
        batch_size=2,
    ).take_all()

    assert sorted(row["path"].rsplit("/", 1)[1] for row in rows) == [f"{index}.png" for index in range(len(sizes))]
    for row in rows:
        original = np.asarray(Image.open(tmp_path / row["path"].rsplit("/", 1)[1]).convert("RGB"))
        expected, faces = local_swap(swap_models, original)
        assert row["image"].shape == original.shape
        assert np.array_equal(row["image"], expected), row["path"]
        assert row["faces"] == faces and (faces == 0) == row["path"].endswith("2.png")


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        pytest.param(
            {"channels": "rgba"}, ValueError, "channels must be one of 'rgb', 'bgr', not 'rgba'", id="channels"
        ),
        pytest.param({"workers": 0}, ValueError, "workers must be a positive int or None, not 0", id="workers"),
        pytest.param(
            {"cpus_per_worker": 1.5}, ValueError, "cpus_per_worker must be a positive int, not 1.5", id="cores"
        ),
        pytest.param(
            {"backend": "tensorflow"},
            ValueError,
            "backend must be one of 'onnx', 'trt', not 'tensorflow'",
            id="back end",
        ),
        pytest.param(
            {"latent": np.zeros(300)},
            ValueError,
            "the latent has shape (300,): a latent is 512 values",
            id="short latent",
        ),
        pytest.param(
            {"latent": np.full(512, np.inf)},
            ValueError,
            "the latent holds values that are not finite (NaN or infinity)",
            id="infinite latent",
        ),
    ],
)
def test_wrong_arguments_fail_before_any_worker_starts(cluster, swap_models, arguments, error, message):
    import ray

    options = {
        "detector": swap_models / "detector.onnx",
        "swapper": swap_models / "swapper.onnx",
        "latent": swap_models / "latent.npy",
        "backend": "onnx",
        "device": "cpu",
        **arguments,
    }
    with pytest.raises(error) as raised:
        swap_dataset(ray.data.from_items([{"image": np.zeros((8, 8, 3), np.uint8)}]), **options)

    assert str(raised.value) == message
