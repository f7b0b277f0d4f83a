"""Random faces, latents and chunk sizes for TrtSwapper.batch_get: it gives what OnnxSwapper.batch_get gives for the
same faces and latent rows, or refuses what OnnxSwapper refuses with the same error, and never anything else."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from models import swapper_model
from tessaro.swap import OnnxSwapper, TrtSwapper

# Bounded and the same on every run: a few seconds.
FUZZ = settings(
    max_examples=120,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)

SIDE = 32
ENGINE_MAX_BATCH = 48
LATENT_WIDTH = 512


@pytest.fixture(scope="module")
def swappers(engine_cache) -> tuple[TrtSwapper, OnnxSwapper]:
    model = swapper_model(height=SIDE, width=SIDE)
    trt_swapper = TrtSwapper(model_bytes=engine_cache.engine(model, (1, 3, SIDE, SIDE), ENGINE_MAX_BATCH))
    trt_swapper.patch = SIDE
    return trt_swapper, OnnxSwapper(model_bytes=model, device="cpu")


@st.composite
def face_lists(draw) -> list:
    count = draw(st.integers(0, 40))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    faces = []
    for _ in range(count):
        height, width = draw(st.integers(8, 64)), draw(st.integers(8, 64))
        faces.append(cp.asarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8)))
    return faces


@st.composite
def latents(draw, faces: int):
    """A latent of one of the forms batch_get takes (or a wrong one), and the rows it stands for (None: no rows)."""
    rows = draw(st.sampled_from([1, faces, max(faces - 1, 0), faces + 1, 0, 3]))
    values = np.random.default_rng(draw(st.integers(0, 2**32 - 1))).random((rows, LATENT_WIDTH))
    values = values.astype(draw(st.sampled_from([np.float32, np.float64, np.float16])))
    form = draw(st.sampled_from(["array", "flat", "list of rows", "list of parts", "no whole rows"]))
    if form == "array":
        return cp.asarray(values), values
    if form == "flat":
        return cp.asarray(values.reshape(-1)), values
    if form == "list of rows":
        return [cp.asarray(value) for value in values], values
    if form == "list of parts":
        cuts = sorted(draw(st.lists(st.integers(0, rows), max_size=4)))
        parts = np.split(values, cuts)
        return [cp.asarray(part.reshape(-1) if draw(st.booleans()) else part) for part in parts], values
    return cp.asarray(np.zeros(LATENT_WIDTH - 12, np.float32)), None


def outcome(call):
    try:
        return "result", [cp.asnumpy(image) for image in call()]
    except (ValueError, TypeError, IndexError) as error:
        return type(error), str(error)


@FUZZ
@given(data=st.data())
def test_trt_swapper_gives_what_onnx_swapper_gives_for_the_same_rows(swappers, data):
    trt_swapper, onnx_swapper = swappers
    faces = data.draw(face_lists())
    latent, rows = data.draw(latents(len(faces)))
    max_batch = data.draw(st.sampled_from([-1, 0, 1, 2, 5, 16, 17, ENGINE_MAX_BATCH]))

    trt_outcome = outcome(lambda: trt_swapper.batch_get(faces, latent, max_batch))
    # OnnxSwapper reads a list as one array: it gets the rows themselves.
    onnx_latent = cp.asarray(rows) if rows is not None else latent
    onnx_outcome = outcome(lambda: onnx_swapper.batch_get(faces, onnx_latent, max_batch))

    assert trt_outcome[0] == onnx_outcome[0], (trt_outcome, onnx_outcome)
    if trt_outcome[0] == "result":
        assert len(trt_outcome[1]) == len(faces)
        for trt_image, onnx_image in zip(trt_outcome[1], onnx_outcome[1], strict=True):
            np.testing.assert_array_equal(trt_image, onnx_image)
    elif rows is not None:
        assert trt_outcome[1] == onnx_outcome[1]
