"""Random inputs for the ONNX Runtime classes' forward and batch_get on the generated networks: images and batches of
any shape, element type, memory layout and count, latents and chunk sizes of any kind. Each call gives what the same
steps written out in Python give: the same result, or the same error of the library that refused the input, or the
classes' own error for what they refuse. Nothing else, and never a crash."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import lumigrid
from models import DETECTOR_LAYOUTS, detector_model, swapper_model
from tessaro.detection import OnnxDetector
from tessaro.swap import OnnxSwapper

# Bounded and the same on every run: a few seconds per test.
FUZZ = settings(
    max_examples=200,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

DETECTOR_HEIGHT, DETECTOR_WIDTH = 64, 96
FACE_SIDE = 32
LATENT_WIDTH = 512


@pytest.fixture(scope="module")
def detector() -> OnnxDetector:
    return OnnxDetector(model_bytes=detector_model(9, height=DETECTOR_HEIGHT, width=DETECTOR_WIDTH), device="cpu")


@pytest.fixture(scope="module")
def swapper() -> OnnxSwapper:
    return OnnxSwapper(model_bytes=swapper_model(height=FACE_SIDE, width=FACE_SIDE), device="cpu")


# Inputs

DTYPES = [np.uint8, np.float32, np.float64, np.float16, np.int32, np.bool_]
ANY_DTYPE = st.sampled_from(DTYPES)


def host_values(rng: np.random.Generator, shape: tuple, dtype) -> np.ndarray:
    if dtype == np.uint8:
        return rng.integers(0, 256, size=shape, dtype=np.uint8)
    if dtype == np.int32:
        return rng.integers(-5, 300, size=shape, dtype=np.int32)
    if dtype == np.bool_:
        return rng.random(shape) < 0.5
    # Mostly in [0, 1], some values beyond.
    return (rng.random(shape) * 1.2 - 0.1).astype(dtype)


@st.composite
def device_arrays(draw, shapes, dtypes=ANY_DTYPE):
    """A device array of a shape drawn from `shapes`, contiguous or a strided, reversed or transposed view."""
    shape = draw(shapes)
    dtype = draw(dtypes)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    layout = draw(st.sampled_from(["contiguous", "every other row", "reversed", "transposed"]))
    if layout == "every other row" and shape:
        array = cp.asarray(host_values(rng, (2 * shape[0], *shape[1:]), dtype))[::2]
    elif layout == "reversed" and shape:
        array = cp.asarray(host_values(rng, shape, dtype))[::-1]
    elif layout == "transposed" and len(shape) >= 2:
        axes = (1, 0, *range(2, len(shape)))
        array = cp.asarray(host_values(rng, (shape[1], shape[0], *shape[2:]), dtype)).transpose(axes)
    else:
        array = cp.asarray(host_values(rng, shape, dtype))
    assert array.shape == shape
    return array


SIDES = st.integers(1, 48)
IMAGE_DTYPES = st.sampled_from([np.uint8, np.uint8, np.float32, np.float64, np.float16])
# Images the helper package takes (HWC, three channels, uint8 or floating point), in any memory layout.
IMAGES = device_arrays(st.tuples(SIDES, SIDES, st.just(3)), IMAGE_DTYPES)
ODD_IMAGES = device_arrays(
    st.one_of(
        st.tuples(SIDES, SIDES, st.sampled_from([1, 4])),
        st.tuples(SIDES, SIDES),
        st.tuples(st.integers(1, 3), SIDES, SIDES, st.just(3)),
        st.tuples(st.just(0), SIDES, st.just(3)),
        st.tuples(SIDES, SIDES, st.just(3)),
    )
)
NOT_IMAGES = st.one_of(
    st.none(),
    st.integers(),
    st.builds(lambda: np.zeros((8, 8, 3), np.uint8)),
    st.lists(st.one_of(IMAGES, ODD_IMAGES), max_size=3),
)
ANY_IMAGES = st.one_of(IMAGES, IMAGES, IMAGES, ODD_IMAGES, NOT_IMAGES)


def outcome_of(call):
    """("result", value) or ("error", type, message)."""
    try:
        return ("result", call())
    except Exception as error:
        return ("error", type(error), str(error))


def assert_same_outcome(actual, expected, compare) -> None:
    # What the inputs led to, for `pytest --hypothesis-show-statistics`.
    event(expected[0] if expected[0] == "result" else expected[1].__name__)
    if expected[0] == "error":
        assert actual[0] == "error", f"expected {expected[1].__name__}: {expected[2]}"
        assert actual[1:] == expected[1:]
        return
    assert actual[0] == "result", f"{actual[1].__name__}: {actual[2]}"
    compare(actual[1], expected[1])


# Detector forward


def detections_written_out(detector: OnnxDetector, image, threshold: float):
    """forward's steps in Python and NumPy, on the detector's own session and helper package."""
    batch = lumigrid.to_numpy(
        lumigrid.images_to_batch(
            image, scalefactor=1.0 / detector.input_std, size=detector.input_size, mean=detector.input_mean
        )
    )
    outputs = detector.session.run(detector.output_names, {detector.input_name: batch})
    height, width = batch.shape[2:4]
    strides, anchors_per_cell, _ = DETECTOR_LAYOUTS[len(outputs)]
    fmc = len(strides)
    result = ([], [], [])
    for idx, stride in enumerate(strides):
        cells = [(x * stride, y * stride) for y in range(height // stride) for x in range(width // stride)]
        centres = np.repeat(np.asarray(cells, np.float32).reshape(-1, 2), anchors_per_cell, axis=0)
        scores = outputs[idx].astype(np.float32)
        distances = outputs[idx + fmc].astype(np.float32) * stride
        offsets = outputs[idx + 2 * fmc].astype(np.float32) * stride
        selected = np.where(scores >= threshold)[0]
        boxes = np.concatenate([centres - distances[:, :2], centres + distances[:, 2:]], axis=1)
        points = centres[:, None, :] + offsets.reshape(len(offsets), -1, 2)
        for part, values in zip(result, (scores, boxes, points)):
            part.append(values[selected])
    return result


def assert_same_detections(actual, expected) -> None:
    for actual_parts, expected_parts in zip(actual, expected, strict=True):
        assert len(actual_parts) == len(expected_parts)
        for actual_part, expected_part in zip(actual_parts, expected_parts):
            np.testing.assert_allclose(cp.asnumpy(actual_part), expected_part, rtol=1e-6, atol=1e-4)


THRESHOLDS = st.one_of(
    st.floats(-0.5, 1.5), st.sampled_from([0.0, 0.5, 1.0, float("nan"), float("inf")]), st.integers(-1, 2)
)


@FUZZ
@given(image=ANY_IMAGES, threshold=THRESHOLDS)
def test_detector_forward_on_any_image_matches_its_steps_written_out(detector, image, threshold):
    expected = outcome_of(lambda: detections_written_out(detector, image, float(threshold)))
    actual = outcome_of(lambda: detector.forward(image, threshold))

    assert_same_outcome(actual, expected, assert_same_detections)


# Swapper forward


BATCH_SHAPES = st.one_of(
    st.tuples(st.integers(1, 3), st.integers(1, 4), st.integers(1, 40), st.integers(1, 40)),
    st.tuples(st.integers(1, 3), st.just(3), st.just(FACE_SIDE)),
    st.tuples(st.integers(0, 5), st.just(3), st.just(FACE_SIDE), st.just(FACE_SIDE)),
)
LATENT_SHAPES = st.one_of(
    st.tuples(st.integers(0, 5), st.just(LATENT_WIDTH)),
    st.tuples(st.just(LATENT_WIDTH)),
    st.tuples(st.integers(1, 3), st.integers(1, 600)),
)
FLOAT_DTYPES = st.sampled_from([np.float32, np.float32, np.float32, np.float64, np.float16, np.int32])


@st.composite
def batches_and_latents(draw):
    """Mostly what the network takes (n faces and n latent rows, float32), else anything."""
    if draw(st.integers(0, 2)) == 0:
        return draw(device_arrays(BATCH_SHAPES, FLOAT_DTYPES)), draw(device_arrays(LATENT_SHAPES, FLOAT_DTYPES))
    faces = draw(st.integers(0, 6))
    batch = draw(device_arrays(st.just((faces, 3, FACE_SIDE, FACE_SIDE)), st.just(np.float32)))
    return batch, draw(device_arrays(st.just((faces, LATENT_WIDTH)), st.just(np.float32)))


def swapped_batch_written_out(swapper: OnnxSwapper, batch, latent):
    host_batch = (lumigrid.to_numpy(batch) - swapper.input_mean) / swapper.input_std
    feeds = {swapper.input_names[0]: host_batch, swapper.input_names[1]: lumigrid.to_numpy(latent)}
    return swapper.session.run(swapper.output_names, feeds)[0]


def assert_same_array(actual, expected) -> None:
    assert isinstance(actual, cp.ndarray)
    assert actual.dtype == expected.dtype
    np.testing.assert_array_equal(cp.asnumpy(actual), expected)


@FUZZ
@given(inputs=batches_and_latents())
def test_swapper_forward_on_any_batch_matches_its_steps_written_out(swapper, inputs):
    batch, latent = inputs
    expected = outcome_of(lambda: swapped_batch_written_out(swapper, batch, latent))
    actual = outcome_of(lambda: swapper.forward(batch, latent))

    assert_same_outcome(actual, expected, assert_same_array)


# Swapper batch_get


def swapped_images_written_out(swapper: OnnxSwapper, target_images, latent, max_batch):
    """batch_get's steps, with every face in one network run: chunks must not change what a face becomes."""
    if type(target_images) is not list:
        raise TypeError(
            f"Argument 'target_images' has incorrect type (expected list, got {type(target_images).__name__})"
        )
    batch = lumigrid.images_to_batch(
        target_images, scalefactor=1.0, size=swapper.input_size, mean=0.0, swap_rb=True, layout="HWC"
    )
    rows = cp.asarray(latent, cp.float32).reshape(-1, LATENT_WIDTH)
    faces, row_count = batch.shape[0], rows.shape[0]
    if row_count not in (1, faces):
        raise ValueError(
            f"latent has {row_count} rows of 512 values for {faces} faces: give one row for all faces "
            f"or one row per face"
        )
    if faces > max_batch and max_batch < 1:
        raise ValueError(f"max_batch must be at least 1 to split {faces} faces into runs, got {max_batch!r}")
    if row_count == 1:
        rows = cp.repeat(rows, faces, axis=0)
    prediction = swapped_batch_written_out(swapper, batch, rows)
    return lumigrid.batch_to_images(cp.asarray(prediction), swap_rb=True, layout="NCHW")


def assert_same_images(actual, expected) -> None:
    assert type(actual) is list and len(actual) == len(expected)
    for actual_image, expected_image in zip(actual, expected):
        np.testing.assert_array_equal(cp.asnumpy(actual_image), cp.asnumpy(expected_image))


ONE_IDENTITY = st.one_of(
    device_arrays(st.sampled_from([(LATENT_WIDTH,), (1, LATENT_WIDTH)]), FLOAT_DTYPES),
    st.lists(device_arrays(st.just((LATENT_WIDTH,)), FLOAT_DTYPES), min_size=1, max_size=1),
)
LATENTS = st.one_of(
    ONE_IDENTITY,
    ONE_IDENTITY,
    device_arrays(LATENT_SHAPES, FLOAT_DTYPES),
    st.lists(device_arrays(st.just((LATENT_WIDTH,)), FLOAT_DTYPES), min_size=1, max_size=3),
    st.builds(lambda: np.full(LATENT_WIDTH, 0.5, np.float32)),
    st.none(),
)
TARGETS = st.one_of(
    st.lists(IMAGES, max_size=7),
    st.lists(IMAGES, max_size=7),
    st.lists(st.one_of(IMAGES, ODD_IMAGES), max_size=4),
    st.lists(IMAGES, max_size=3).map(tuple),
    IMAGES,
    st.none(),
)
MAX_BATCHES = st.one_of(st.integers(1, 8), st.integers(-2, 8), st.just(2**70))


@FUZZ
@given(target_images=TARGETS, latent=LATENTS, max_batch=MAX_BATCHES)
def test_swapper_batch_get_on_any_input_matches_its_steps_written_out(swapper, target_images, latent, max_batch):
    expected = outcome_of(lambda: swapped_images_written_out(swapper, target_images, latent, max_batch))
    actual = outcome_of(lambda: swapper.batch_get(target_images, latent, max_batch))

    assert_same_outcome(actual, expected, assert_same_images)
