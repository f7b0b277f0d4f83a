"""The base classes: the device identifier the constructors pass on, and the box and landmark decoding."""

import cupy as cp
import numpy as np
import pytest

from tessaro.base import BaseDetector, BaseSwapper


@pytest.mark.parametrize(
    "device, device_id",
    [
        pytest.param("cuda", "0", id="cuda"),
        pytest.param("cuda:1", "1", id="cuda:1"),
        pytest.param("cuda:12", "12", id="cuda:12"),
        pytest.param("cpu", "0", id="cpu"),
        pytest.param("CUDA:1", "0", id="capitals"),
        pytest.param("my-cuda-box", "0", id="cuda inside"),
    ],
)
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


def test_boxes_and_landmarks_match_the_column_by_column_formulas():
    """The fused passes give exactly what the per-column arithmetic gives, for any number of anchors."""
    detector = BaseDetector(None, b"m", "cpu")
    rng = np.random.default_rng(7)
    for rows in (0, 1, 333):
        centres = rng.uniform(0, 640, (rows, 2)).astype(np.float32)
        distances = rng.uniform(-50, 50, (rows, 4)).astype(np.float32)
        offsets = rng.uniform(-50, 50, (rows, 10)).astype(np.float32)

        boxes = cp.asnumpy(detector.distance2bbox(cp.asarray(centres), cp.asarray(distances)))
        points = cp.asnumpy(detector.distance2kps(cp.asarray(centres), cp.asarray(offsets)))

        expected_boxes = np.stack(
            [
                centres[:, 0] - distances[:, 0],
                centres[:, 1] - distances[:, 1],
                centres[:, 0] + distances[:, 2],
                centres[:, 1] + distances[:, 3],
            ],
            axis=-1,
        )
        expected_points = np.stack(
            [centres[:, 0:1] + offsets[:, 0::2], centres[:, 1:2] + offsets[:, 1::2]], axis=-1
        ).reshape(rows, 10)
        np.testing.assert_array_equal(boxes, expected_boxes)
        np.testing.assert_array_equal(points, expected_points)
        assert boxes.dtype == points.dtype == np.float32


def test_boxes_and_landmarks_are_one_device_pass_each():
    counting = pytest.importorskip("cupy._device_work", reason="only the CuPy stand-in counts device work").counting
    detector = BaseDetector(None, b"m", "cpu")
    centres = cp.zeros((50, 2), cp.float32)
    distances, offsets = cp.ones((50, 4), cp.float32), cp.ones((50, 10), cp.float32)
    detector.distance2bbox(centres, distances)  # first, so that what is made once per device is made
    for convert, values in ((detector.distance2bbox, distances), (detector.distance2kps, offsets)):
        with counting() as work:
            convert(centres, values)
        assert (work.operations, work.allocations, work.to_device, work.to_host) == (1, 1, 0, 0)
