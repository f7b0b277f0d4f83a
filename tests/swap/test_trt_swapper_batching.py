"""TrtSwapper.batch_get: the same faces as OnnxSwapper.batch_get, in the same runs, without leaving the device."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest

from gpu_libraries import use_standins_where_needed
from models import swapper_model
from tessaro.swap import OnnxSwapper, TrtSwapper

SIDE = 128
FACES = (1, SIDE, SIDE)
# The engine of the differential tests takes up to this many faces per run.
ENGINE_MAX_BATCH = 64


class RunRecording:
    """Notes every run that batch_get makes: how many faces, and the latent rows they were given."""

    def forward(self, batch, latent):
        self.runs.append((batch.shape[0], cp.asnumpy(latent)))
        return super().forward(batch, latent)


class RecordingTrtSwapper(RunRecording, TrtSwapper):
    pass


class RecordingOnnxSwapper(RunRecording, OnnxSwapper):
    pass


@pytest.fixture(scope="module")
def pair(engine_cache) -> tuple[RecordingTrtSwapper, RecordingOnnxSwapper]:
    model = swapper_model()
    return (
        RecordingTrtSwapper(model_bytes=engine_cache.engine(model, (1, 3, SIDE, SIDE), ENGINE_MAX_BATCH)),
        RecordingOnnxSwapper(model_bytes=model, device="cpu"),
    )


@pytest.fixture
def swappers(pair):
    for swapper in pair:
        swapper.runs = []
    return pair


def faces(count: int, side: int = SIDE) -> list:
    """Face i has its own noise, so that every result shows which face it came from."""
    rng = np.random.default_rng(count)
    return [cp.asarray(rng.integers(0, 256, (side, side, 3), dtype=np.uint8)) for _ in range(count)]


def row(value: int, dtype=np.float32) -> np.ndarray:
    """A latent row that the test network shows as the red value `value`."""
    return np.full(512, value / 255, dtype)


def rows(values, dtype=np.float32) -> cp.ndarray:
    return cp.asarray(np.stack([row(value, dtype) for value in values]))


def host_images(images: list) -> list[np.ndarray]:
    assert type(images) is list
    return [cp.asnumpy(image) for image in images]


def swap_both(swappers, images, make_latent, max_batch=None):
    """Both swappers' results for the same faces and latent; with max_batch None, batch_get's default."""
    results = []
    for swapper in swappers:
        arguments = (images, make_latent()) if max_batch is None else (images, make_latent(), max_batch)
        results.append(swapper.batch_get(*arguments))
    return results


def assert_same_runs(trt_runs, onnx_runs) -> None:
    assert [size for size, _ in trt_runs] == [size for size, _ in onnx_runs]
    for (_, trt_latent), (_, onnx_latent) in zip(trt_runs, onnx_runs, strict=True):
        assert trt_latent.dtype == np.float32
        assert trt_latent.tobytes() == onnx_latent.tobytes()


IDENTITY = 77
ONE_IDENTITY = {
    "vector": lambda count: cp.asarray(row(IDENTITY)),
    "(1, 512) array": lambda count: cp.asarray(row(IDENTITY)[None]),
    "list of a vector": lambda count: [cp.asarray(row(IDENTITY))],
    "list of a (1, 512) array": lambda count: [cp.asarray(row(IDENTITY)[None])],
    "float64 vector": lambda count: cp.asarray(row(IDENTITY, np.float64)),
}
ONE_PER_FACE = {
    "array of rows": lambda count: rows(range(10, 10 + 3 * count, 3)),
    "list of vectors": lambda count: [cp.asarray(row(10 + 3 * index)) for index in range(count)],
    "float64 rows": lambda count: rows(range(10, 10 + 3 * count, 3), np.float64),
}
LATENTS = {
    **{f"one identity as a {name}": make for name, make in ONE_IDENTITY.items()},
    **{f"one row per face as {name}": make for name, make in ONE_PER_FACE.items()},
}


# Forty runs of one face would show nothing that seventeen do not.
RUNS = [
    (count, max_batch)
    for count in (1, 2, 16, 17, 40)
    for max_batch in (None, 1, 5, ENGINE_MAX_BATCH)
    if not (max_batch == 1 and count > 17)
]


@pytest.mark.parametrize("make_latent", LATENTS.values(), ids=LATENTS.keys())
@pytest.mark.parametrize(
    "count, max_batch",
    RUNS,
    ids=[
        f"{count} faces, {'default max_batch' if max_batch is None else f'max_batch {max_batch}'}"
        for count, max_batch in RUNS
    ],
)
def test_the_same_images_in_the_same_runs_as_onnx_runtime(swappers, count, max_batch, make_latent):
    images = faces(count)

    trt_images, onnx_images = swap_both(swappers, images, lambda: make_latent(count), max_batch)

    assert len(trt_images) == count
    for trt_image, onnx_image in zip(host_images(trt_images), host_images(onnx_images), strict=True):
        np.testing.assert_array_equal(trt_image, onnx_image)
    trt_swapper, onnx_swapper = swappers
    assert_same_runs(trt_swapper.runs, onnx_swapper.runs)
    chunk = 16 if max_batch is None else max_batch
    assert [size for size, _ in trt_swapper.runs] == [min(chunk, count - start) for start in range(0, count, chunk)]


@pytest.mark.parametrize(
    "make_stream",
    [
        pytest.param(cp.cuda.Stream, id="blocking"),
        pytest.param(lambda: cp.cuda.Stream(non_blocking=True), id="non-blocking"),
    ],
)
def test_under_a_callers_stream_every_run_takes_its_own_faces_and_latents(swappers, make_stream):
    images, make_latent = faces(40), ONE_PER_FACE["array of rows"]

    with make_stream():
        trt_images, onnx_images = swap_both(swappers, images, lambda: make_latent(40), 16)

    assert [image.tobytes() for image in host_images(trt_images)] == [
        image.tobytes() for image in host_images(onnx_images)
    ]


def test_latents_of_a_list_give_their_rows_in_order(swappers):
    trt_swapper, onnx_swapper = swappers
    latent = [cp.asarray(row(10)[None]), rows([20, 30]), cp.asarray(row(40))]

    swapped = trt_swapper.batch_get(faces(4), latent)

    [(size, given)] = trt_swapper.runs
    assert (size, given.tolist()) == (4, cp.asnumpy(rows([10, 20, 30, 40])).tolist())
    expected = onnx_swapper.batch_get(faces(4), rows([10, 20, 30, 40]))
    for trt_image, onnx_image in zip(host_images(swapped), host_images(expected), strict=True):
        np.testing.assert_array_equal(trt_image, onnx_image)


@pytest.mark.parametrize(
    "count, make_latent, max_batch",
    [
        pytest.param(8, lambda: rows([1, 2, 3]), None, id="3 rows, 8 faces"),
        pytest.param(40, lambda: rows([1, 2, 3]), 16, id="3 rows, 40 faces in chunks"),
        pytest.param(40, lambda: rows([1, 2]), None, id="2 rows, 40 faces"),
        pytest.param(40, lambda: rows(range(41)), None, id="41 rows, 40 faces"),
        pytest.param(3, lambda: rows([1, 2]), 1, id="2 rows, 3 faces, max_batch 1"),
        pytest.param(1, lambda: rows([1, 2]), None, id="2 rows, 1 face"),
        pytest.param(8, lambda: [cp.asarray(row(1)), cp.asarray(row(2))], None, id="list of 2 vectors, 8 faces"),
        pytest.param(8, lambda: [], None, id="empty list, 8 faces"),
        pytest.param(20, lambda: [], None, id="empty list, 20 faces in chunks"),
        pytest.param(2, lambda: cp.asarray(np.zeros(500, np.float32)), None, id="vector of 500"),
        pytest.param(17, lambda: [cp.asarray(np.zeros((2, 500), np.float32))], None, id="list of 2 rows of 500"),
        pytest.param(3, lambda: cp.asarray(row(1)), 0, id="max_batch 0"),
        pytest.param(17, lambda: cp.asarray(row(1)), -16, id="max_batch -16"),
    ],
)
def test_what_onnx_runtime_refuses_is_refused_alike_before_any_run(swappers, count, make_latent, max_batch):
    raised = []
    for swapper in swappers:
        with pytest.raises(ValueError) as refusal:
            swapper.batch_get(faces(count), make_latent(), *(() if max_batch is None else (max_batch,)))
        raised.append(str(refusal.value))
        assert swapper.runs == []

    trt_message, onnx_message = raised
    if "reshape" not in onnx_message:
        assert trt_message == onnx_message


def test_no_faces_give_an_empty_list_as_onnx_runtime_does(swappers):
    trt_images, onnx_images = swap_both(swappers, [], lambda: cp.asarray(row(IDENTITY)))

    assert trt_images == onnx_images == []
    assert type(trt_images) is list


def test_a_max_batch_beyond_the_engine_names_what_it_takes_before_any_run_finishes(swap_engine):
    swapper = RecordingTrtSwapper(model_bytes=swap_engine)
    swapper.runs = []

    with pytest.raises(ValueError) as raised:
        swapper.batch_get(faces(40), cp.asarray(row(IDENTITY)), 32)

    assert "so it runs at most 16 faces at a time: give batch_get a max_batch of at most 16" in str(raised.value)
    assert [size for size, _ in swapper.runs] == [32]
    assert all(buffer is None for buffer in swapper.d_inputs.values())


def test_a_swapper_built_from_its_onnx_model_swaps_like_onnx_runtime(tmp_path):
    model = swapper_model()
    path = tmp_path / "swap.onnx"
    path.write_bytes(model)
    images = faces(40)

    trt_images = TrtSwapper(model_path=str(path)).batch_get(images, cp.asarray(row(IDENTITY)))

    onnx_images = OnnxSwapper(model_bytes=model, device="cpu").batch_get(images, cp.asarray(row(IDENTITY)))
    for trt_image, onnx_image in zip(host_images(trt_images), host_images(onnx_images), strict=True):
        np.testing.assert_array_equal(trt_image, onnx_image)


@pytest.mark.skipif("cupy" not in use_standins_where_needed(), reason="the device-work counter is the stand-in's")
@pytest.mark.parametrize(
    "make_latent",
    [
        pytest.param(lambda: cp.asarray(row(IDENTITY)), id="one identity"),
        pytest.param(lambda: rows(range(40)), id="one row per face"),
    ],
)
def test_nothing_leaves_the_device(swap_engine, make_latent):
    from cupy._device_work import counting

    trt_swapper = TrtSwapper(model_bytes=swap_engine)
    images, latent = faces(40), make_latent()
    trt_swapper.batch_get(images, latent)

    with counting() as work:
        trt_swapper.batch_get(images, latent)

    assert (work.to_host, work.to_device) == (0, 0)


# The helper package


def test_the_helper_package_converts_all_faces_once_at_the_patch_size(recording_helpers, swappers):
    helpers = recording_helpers()
    trt_swapper, _ = swappers
    targets = faces(17, side=100)

    swapped = trt_swapper.batch_get(targets, cp.asarray(row(IDENTITY)))

    (to_batch, to_batch_args, to_batch_keywords), (to_images, to_images_args, to_images_keywords) = helpers.calls
    assert (to_batch, to_images) == ("images_to_batch", "batch_to_images")
    assert len(to_batch_args) == 1 and to_batch_args[0] is targets
    assert to_batch_keywords == [
        ("scalefactor", 1.0),
        ("size", (128, 128)),
        ("mean", 0.0),
        ("swap_rb", True),
        ("layout", "HWC"),
    ]
    assert type(dict(to_batch_keywords)["scalefactor"]) is float
    assert len(to_images_args) == 1 and to_images_args[0].shape == (17, 3, 128, 128)
    assert to_images_keywords == [("swap_rb", True), ("layout", "NCHW")]
    assert [image.shape for image in swapped] == [(128, 128, 3)] * 17


def test_the_face_size_is_read_from_patch(engine_cache):
    model = swapper_model(height=64, width=64)
    swapper = TrtSwapper(model_bytes=engine_cache.engine(model, (1, 3, 64, 64)))
    onnx_swapper = OnnxSwapper(model_bytes=model, device="cpu")
    swapper.patch = 64
    images = faces(5, side=90)

    swapped = swapper.batch_get(images, cp.asarray(row(IDENTITY)))

    for trt_image, onnx_image in zip(
        host_images(swapped), host_images(onnx_swapper.batch_get(images, cp.asarray(row(IDENTITY)))), strict=True
    ):
        np.testing.assert_array_equal(trt_image, onnx_image)
