"""The base classes: the device identifier the constructors pass on, and the box and landmark decoding."""

import cupy as cp
import numpy as np
import pytest

from tessaro.base import BaseDetector, BaseSwapper


@pytest.mark.parametrize("device, device_id", [
    ("cuda", "0"), ("cuda:1", "1"), ("cuda:12", "12"), ("cpu", "0"), ("CUDA:1", "0"), ("my-cuda-box", "0"),
], ids=["cuda", "cuda:1", "cuda:12", "cpu", "capitals", "cuda inside"])
@pytest.mark.parametrize("base", [BaseDetector, BaseSwapper], ids=lambda base: base.__name__)
def test_device_id_names_the_cuda_ordinal(base, device, device_id):
    model = base("m.onnx", None, device)
    assert (model.model_path, model.model_bytes, model.device, model.device_id) == ("m.onnx", None, device, device_id)


@pytest.mark.parametrize("device", ["cuda:", "cuda:x", "cuda:1:2", "cuda:-1"])
def test_a_cuda_device_without_an_ordinal_is_refused(device):
    with pytest.raises(ValueError, match="must name a CUDA device as 'cuda:N'"):
        BaseDetector(None, b"model", device)


def test_every_detector_has_its_own_centre_cache():
    first, second = BaseDetector(None, b"m", "cpu"), BaseDetector(None, b"m", "cpu")
    assert first.center_cache == {} and first.center_cache is not second.center_cache


def test_boxes_and_landmarks_are_offsets_from_the_anchor_centres():
    detector = BaseDetector(None, b"m", "cpu")
    centres = cp.asarray(np.array([[8.0, 16.0], [0.0, 0.0]], dtype=np.float32))
    distances = cp.asarray(np.array([[1, 2, 3, 4], [0, 0, 0, 0]], dtype=np.float32))
    offsets = cp.asarray(np.arange(20, dtype=np.float32).reshape(2, 10))

    boxes = cp.asnumpy(detector.distance2bbox(centres, distances))
    points = cp.asnumpy(detector.distance2kps(centres, offsets)).reshape(2, -1, 2)

    np.testing.assert_array_equal(boxes, [[7, 14, 11, 20], [0, 0, 0, 0]])
    np.testing.assert_array_equal(points[0], [[8, 17], [10, 19], [12, 21], [14, 23], [16, 25]])
    np.testing.assert_array_equal(points[1], [[10, 11], [12, 13], [14, 15], [16, 17], [18, 19]])
