"""OnnxSwapper.batch_get and forward: chunks of at most max_batch faces, latent rows per face, results in face order."""

from __future__ import annotations

import re

import cupy as cp
import numpy as np
import pytest

from models import swapper_model
from tessaro.swap import OnnxSwapper

SIDE = 128
# The swapped face keeps the target's blue and green; its red shows the latent row's first value.
IDENTITY = 77


class RunRecordingSwapper(OnnxSwapper):
    """Notes every network run that batch_get makes: how many faces, and the latent rows they were given."""

    def forward(self, batch, latent):
        self.runs.append((batch.shape[0], cp.asnumpy(latent)))
        return super().forward(batch, latent)


@pytest.fixture(scope="module")
def module_swapper() -> RunRecordingSwapper:
    return RunRecordingSwapper(model_bytes=swapper_model(height=SIDE, width=SIDE), device="cpu")


@pytest.fixture
def swapper(module_swapper) -> RunRecordingSwapper:
    module_swapper.runs = []
    return module_swapper


def faces(count: int) -> list:
    """Face i is uniform, blue i and green 255 - i, so that every result shows which face it came from."""
    images = []
    for index in range(count):
        image = np.full((SIDE, SIDE, 3), 30, np.uint8)
        image[..., 0], image[..., 1] = index, 255 - index
        images.append(cp.asarray(image))
    return images


def row(value: int, dtype=np.float32) -> np.ndarray:
    """A latent row that the test network shows as the red value `value`."""
    return np.full(512, value / 255, dtype)


def rows(values, dtype=np.float32) -> cp.ndarray:
    return cp.asarray(np.stack([row(value, dtype) for value in values]))


def shown(images: list) -> list[tuple[int, int, int]]:
    """(blue, green, red) of each result image, each of which must be uniform."""
    colours = []
    for image in images:
        host = cp.asnumpy(image)
        assert (host == host[0, 0]).all()
        colours.append(tuple(int(value) for value in host[0, 0]))
    return colours


def expected(red_values) -> list[tuple[int, int, int]]:
    return [(index, 255 - index, red) for index, red in enumerate(red_values)]


def call(swapper, images, latent, max_batch):
    if max_batch is None:
        return swapper.batch_get(images, latent)
    return swapper.batch_get(images, latent, max_batch)


# Chunks


@pytest.mark.parametrize(
    "count, max_batch, run_sizes",
    [
        pytest.param(16, None, [16], id="16 faces"),
        pytest.param(17, None, [16, 1], id="17 faces"),
        pytest.param(40, None, [16, 16, 8], id="40 faces"),
        pytest.param(3, 1, [1, 1, 1], id="max_batch 1, 3 faces"),
        pytest.param(16, 8, [8, 8], id="max_batch 8, 16 faces"),
        pytest.param(1, None, [1], id="1 face"),
        pytest.param(3, 2**64, [3], id="max_batch beyond 64 bits"),
    ],
)
def test_faces_run_in_chunks_of_at_most_max_batch_with_the_identity_for_each(swapper, count, max_batch, run_sizes):
    swapped = call(swapper, faces(count), cp.asarray(row(IDENTITY)), max_batch)

    assert type(swapped) is list
    assert shown(swapped) == expected([IDENTITY] * count)
    assert [size for size, _ in swapper.runs] == run_sizes
    for size, latent in swapper.runs:
        assert latent.dtype == np.float32
        assert latent.shape == (size, 512)
        assert (latent == row(IDENTITY)).all()


# Latent forms

ONE_ROW_FORMS = {
    "vector": lambda: cp.asarray(row(IDENTITY)),
    "(1, 512) array": lambda: cp.asarray(row(IDENTITY)[None]),
    "list of a vector": lambda: [cp.asarray(row(IDENTITY))],
    "list of a (1, 512) array": lambda: [cp.asarray(row(IDENTITY)[None])],
    "float64 vector": lambda: cp.asarray(row(IDENTITY, np.float64)),
    "float64 (1, 512) array": lambda: cp.asarray(row(IDENTITY, np.float64)[None]),
    "list of a float64 vector": lambda: [cp.asarray(row(IDENTITY, np.float64))],
}


@pytest.mark.parametrize("make_latent", ONE_ROW_FORMS.values(), ids=ONE_ROW_FORMS.keys())
@pytest.mark.parametrize(
    "count",
    [
        pytest.param(5, id="one run"),
        pytest.param(17, id="two chunks"),
    ],
)
def test_every_form_of_one_identity_gives_the_same_float32_runs_and_results(swapper, make_latent, count):
    reference = [cp.asnumpy(image) for image in swapper.batch_get(faces(count), cp.asarray(row(IDENTITY)))]
    reference_runs = swapper.runs
    swapper.runs = []

    swapped = swapper.batch_get(faces(count), make_latent())

    assert [cp.asnumpy(image).tolist() for image in swapped] == [image.tolist() for image in reference]
    assert shown(swapped) == expected([IDENTITY] * count)
    assert [size for size, _ in swapper.runs] == [size for size, _ in reference_runs]
    for (_, latent), (_, reference_latent) in zip(swapper.runs, reference_runs, strict=True):
        assert latent.dtype == np.float32
        assert latent.tobytes() == reference_latent.tobytes()


# One latent row per face

PER_FACE_FORMS = {
    "array of rows": lambda values: rows(values),
    "list of vectors": lambda values: [cp.asarray(row(value)) for value in values],
    "list of (1, 512) arrays": lambda values: [cp.asarray(row(value)[None]) for value in values],
    "float64 rows": lambda values: rows(values, np.float64),
    "flat values": lambda values: rows(values).reshape(-1),
}


@pytest.mark.parametrize("make_latent", PER_FACE_FORMS.values(), ids=PER_FACE_FORMS.keys())
@pytest.mark.parametrize(
    "count, max_batch, chunks",
    [
        pytest.param(8, None, [(0, 8)], id="8 faces in one run"),
        pytest.param(40, None, [(0, 16), (16, 32), (32, 40)], id="40 faces in three chunks"),
        pytest.param(3, 1, [(0, 1), (1, 2), (2, 3)], id="max_batch 1, 3 faces"),
        pytest.param(2, None, [(0, 2)], id="2 faces"),
    ],
)
def test_one_latent_row_per_face_gives_each_face_its_own_row(swapper, make_latent, count, max_batch, chunks):
    red_values = [200 - 3 * index for index in range(count)]

    swapped = call(swapper, faces(count), make_latent(red_values), max_batch)

    assert shown(swapped) == expected(red_values)
    assert [size for size, _ in swapper.runs] == [end - start for start, end in chunks]
    for (_, latent), (start, end) in zip(swapper.runs, chunks, strict=True):
        assert latent.dtype == np.float32
        assert latent.tolist() == cp.asnumpy(rows(red_values[start:end])).tolist()


def numbers_in(message: str) -> set[int]:
    return {int(number) for number in re.findall(r"\d+", message)}


@pytest.mark.parametrize(
    "count, make_latent, max_batch, row_count",
    [
        pytest.param(8, lambda: rows([1, 2, 3]), None, 3, id="3 rows, 8 faces"),
        pytest.param(40, lambda: rows([1, 2]), None, 2, id="2 rows, 40 faces in chunks"),
        pytest.param(40, lambda: rows(range(41)), None, 41, id="41 rows, 40 faces"),
        pytest.param(3, lambda: rows([1, 2]), 1, 2, id="2 rows, 3 faces, max_batch 1"),
        pytest.param(1, lambda: rows([1, 2]), None, 2, id="2 rows, 1 face"),
        pytest.param(8, lambda: [cp.asarray(row(1)), cp.asarray(row(2))], None, 2, id="list of 2 vectors, 8 faces"),
        pytest.param(8, lambda: [], None, 0, id="empty list, 8 faces"),
        pytest.param(20, lambda: [], None, 0, id="empty list, 20 faces in chunks"),
    ],
)
def test_any_other_row_count_raises_before_any_run_naming_both_counts(
    swapper, count, make_latent, max_batch, row_count
):
    with pytest.raises(ValueError) as raised:
        call(swapper, faces(count), make_latent(), max_batch)

    assert {row_count, count} <= numbers_in(str(raised.value)), str(raised.value)
    assert swapper.runs == []


@pytest.mark.parametrize(
    "make_latent",
    [
        pytest.param(lambda: cp.asarray(np.zeros(500, np.float32)), id="vector of 500"),
        pytest.param(lambda: [cp.asarray(np.zeros(500, np.float32))], id="list of a vector of 500"),
        pytest.param(lambda: cp.asarray(np.zeros((2, 500), np.float32)), id="2 rows of 500"),
    ],
)
@pytest.mark.parametrize(
    "count",
    [
        pytest.param(2, id="one run"),
        pytest.param(17, id="two chunks"),
    ],
)
def test_a_latent_that_is_no_whole_rows_of_512_fails_before_any_run(swapper, make_latent, count):
    with pytest.raises(ValueError):
        swapper.batch_get(faces(count), make_latent())

    assert swapper.runs == []


@pytest.mark.parametrize(
    "count, max_batch",
    [
        pytest.param(3, 0, id="0 for 3 faces"),
        pytest.param(3, -1, id="-1 for 3 faces"),
        pytest.param(1, 0, id="0 for 1 face"),
        pytest.param(17, -16, id="-16 for 17 faces"),
        pytest.param(3, -(2**64), id="beyond 64 bits below zero"),
    ],
)
def test_max_batch_below_one_raises_when_the_faces_need_chunks(swapper, count, max_batch):
    with pytest.raises(ValueError, match=r"max_batch must be at least 1"):
        swapper.batch_get(faces(count), cp.asarray(row(IDENTITY)), max_batch)

    assert swapper.runs == []


def test_an_empty_face_list_gives_an_empty_list(swapper):
    swapped = swapper.batch_get([], cp.asarray(row(IDENTITY)))

    assert type(swapped) is list
    assert swapped == []


class PredictionChangingSwapper(OnnxSwapper):
    """A network that changes the number of faces in its output, as `change` does to each run's prediction."""

    def forward(self, batch, latent):
        return self.change(super().forward(batch, latent))


@pytest.fixture(scope="module")
def changing_swapper() -> PredictionChangingSwapper:
    return PredictionChangingSwapper(model_bytes=swapper_model(height=SIDE, width=SIDE), device="cpu")


@pytest.mark.parametrize(
    "change, count, max_batch, message",
    [
        pytest.param(
            lambda preds: preds[:1],
            5,
            16,
            "forward returned 1 prediction for 5 faces: one per face is needed",
            id="first face only",
        ),
        pytest.param(
            lambda preds: preds[:0],
            3,
            2,
            "forward returned 0 predictions for 2 faces: one per face is needed",
            id="none of a chunk",
        ),
        pytest.param(
            lambda preds: cp.concatenate([preds, preds[:1]]),
            3,
            2,
            "forward returned 3 predictions for 2 faces: one per face is needed",
            id="a face more",
        ),
        # Chunks that drop and add faces in turn would add up to the right count with every face misplaced.
        pytest.param(
            lambda preds: preds[:1] if len(preds) == 2 else cp.concatenate([preds, preds]),
            3,
            2,
            "forward returned 1 prediction for 2 faces: one per face is needed",
            id="counts that add up",
        ),
    ],
)
def test_a_prediction_with_another_number_of_faces_is_refused(changing_swapper, change, count, max_batch, message):
    changing_swapper.change = change

    with pytest.raises(ValueError) as raised:
        changing_swapper.batch_get(faces(count), cp.asarray(row(IDENTITY)), max_batch)
    assert str(raised.value) == message


# forward, called directly


@pytest.mark.parametrize(
    "count",
    [
        pytest.param(1, id="1 face"),
        pytest.param(3, id="3 faces"),
        pytest.param(20, id="20 faces"),
    ],
)
def test_forward_runs_n_faces_with_n_rows_once_and_returns_n_faces(swapper, count):
    host_batch = np.stack([np.full((3, SIDE, SIDE), (index + 1) / 100, np.float32) for index in range(count)])
    red_values = [10 * index + 5 for index in range(count)]

    prediction = swapper.forward(cp.asarray(host_batch), rows(red_values))

    assert isinstance(prediction, cp.ndarray)
    assert (prediction.shape, prediction.dtype) == ((count, 3, SIDE, SIDE), np.float32)
    host = cp.asnumpy(prediction)
    assert host[:, 0].tolist() == [np.full((SIDE, SIDE), value / 255, np.float32).tolist() for value in red_values]
    assert host[:, 1:].tolist() == host_batch[:, 1:].tolist()
    assert [size for size, _ in swapper.runs] == [count]


# The helper package


def test_the_helper_package_converts_all_faces_once_with_the_keywords_in_order(recording_helpers):
    helpers = recording_helpers()
    wide = OnnxSwapper(model_bytes=swapper_model(height=64, width=96), device="cpu")
    targets = faces(17)

    swapped = wide.batch_get(targets, cp.asarray(row(IDENTITY)))

    (to_batch, to_batch_args, to_batch_keywords), (to_images, to_images_args, to_images_keywords) = helpers.calls
    assert (to_batch, to_images) == ("images_to_batch", "batch_to_images")
    assert len(to_batch_args) == 1 and to_batch_args[0] is targets
    assert to_batch_keywords == [
        ("scalefactor", 1.0),
        ("size", (96, 64)),
        ("mean", 0.0),
        ("swap_rb", True),
        ("layout", "HWC"),
    ]
    assert type(dict(to_batch_keywords)["scalefactor"]) is float
    assert len(to_images_args) == 1 and to_images_args[0].shape == (17, 3, 64, 96)
    assert to_images_keywords == [("swap_rb", True), ("layout", "NCHW")]
    assert [image.shape for image in swapped] == [(64, 96, 3)] * 17
    assert shown(swapped) == expected([IDENTITY] * 17)


def test_the_list_the_helper_package_makes_is_the_result(recording_helpers, swapper):
    made = []
    recording_helpers(converted=lambda images: made.append(images) or images)

    swapped = swapper.batch_get(faces(2), cp.asarray(row(IDENTITY)))

    assert swapped is made[0]
