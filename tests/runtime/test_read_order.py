"""The classes read the object's attributes and ask TensorRT in the order their steps give, as Python code would,
whatever order a compiler gives the arguments of one native call."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest
import tensorrt

from models import detector_model, swapper_model
from tessaro.detection import OnnxDetector, TrtDetector
from tessaro.swap import OnnxSwapper, TrtSwapper

NORMALISATION = {"input_std", "input_mean", "input_size", "patch"}


def reading(cls: type, watched: set[str]) -> type:
    """A subclass of `cls` whose instances note, in `reads`, each read of a watched attribute."""

    def __getattribute__(self, name):
        if name in watched:
            type(self).reads.append(name)
        return super(subclass, self).__getattribute__(name)

    subclass = type(f"Reading{cls.__name__}", (cls,), {"__getattribute__": __getattribute__, "reads": []})
    return subclass


@pytest.mark.parametrize("cls", [OnnxDetector, TrtDetector, OnnxSwapper, TrtSwapper], ids=lambda cls: cls.__name__)
def test_initialize_gets_the_bytes_the_device_and_its_id_read_in_that_order(cls):
    watched = reading(cls, {"model_bytes", "device", "device_id", "initialize"})
    watched.initialize = lambda self, model_bytes, device, device_id: self.reads.append("called")

    watched(model_bytes=b"model", device="cuda:1")

    reads = watched.reads
    assert reads[reads.index("initialize") :] == ["initialize", "model_bytes", "device", "device_id", "called"]


class RecordingEngine:
    """An engine that notes each tensor query made of it and hands it to the real one."""

    def __init__(self, engine, queries: list) -> None:
        self._engine = engine
        self.queries = queries

    def __getitem__(self, index):
        return self._engine[index]

    def __getattr__(self, name):
        attribute = getattr(self._engine, name)
        if not name.startswith("get_tensor_"):
            return attribute

        def query(*args):
            self.queries.append((name.removeprefix("get_tensor_"), *args))
            return attribute(*args)

        return query


@pytest.fixture
def engine_queries(monkeypatch) -> list:
    """The tensor queries made of every engine that TensorRT's runtime loads from now on."""
    queries = []
    real_runtime = tensorrt.Runtime

    def runtime(logger):
        loaded = real_runtime(logger)

        class Runtime:
            def deserialize_cuda_engine(self, serialized):
                engine = loaded.deserialize_cuda_engine(serialized)
                return None if engine is None else RecordingEngine(engine, queries)

        return Runtime()

    monkeypatch.setattr(tensorrt, "Runtime", runtime)
    return queries


@pytest.mark.parametrize(
    "cls, model, shape, output, order",
    [
        pytest.param(
            TrtDetector,
            detector_model(6, height=64, width=64),
            (1, 3, 64, 64),
            "score_8",
            ["shape", "dtype"],
            id="TrtDetector: shape, then type",
        ),
        pytest.param(
            TrtSwapper,
            swapper_model(),
            (1, 3, 128, 128),
            "output",
            ["dtype", "shape"],
            id="TrtSwapper: type, then shape",
        ),
    ],
)
def test_the_set_up_asks_for_an_output_buffers_shape_and_type_in_its_order(
    engine_cache, engine_queries, capsys, cls, model, shape, output, order
):
    engine = engine_cache.engine(model, shape)

    cls(model_bytes=engine)

    asked = [query for query, *args in engine_queries if args == [output] and query in ("shape", "dtype")]
    assert asked == order


def images(count: int, side: int) -> list:
    rng = np.random.default_rng(count)
    return [cp.asarray(rng.integers(0, 255, (side, side, 3), dtype=np.uint8)) for _ in range(count)]


@pytest.fixture(scope="module")
def objects(engine_cache) -> dict[type, object]:
    """One reading object of each class, made from small models."""
    detector = detector_model(6, height=64, width=64)
    return {
        OnnxDetector: reading(OnnxDetector, NORMALISATION)(model_bytes=detector, device="cpu"),
        TrtDetector: reading(TrtDetector, NORMALISATION)(model_bytes=engine_cache.engine(detector, (1, 3, 64, 64))),
        OnnxSwapper: reading(OnnxSwapper, NORMALISATION)(model_bytes=swapper_model(), device="cpu"),
        TrtSwapper: reading(TrtSwapper, NORMALISATION)(
            model_bytes=engine_cache.engine(swapper_model(), (1, 3, 128, 128))
        ),
    }


FACES = cp.zeros((1, 3, 128, 128), cp.float32)
LATENT = cp.zeros((1, 512), cp.float32)


@pytest.mark.parametrize(
    "cls, call, reads",
    [
        pytest.param(
            OnnxDetector,
            lambda detector: detector.forward(images(1, 64)[0], 0.5),
            ["input_std", "input_size", "input_mean"],
            id="OnnxDetector.forward",
        ),
        pytest.param(
            TrtDetector,
            lambda detector: detector.forward(images(1, 64)[0], 0.5),
            ["input_std", "input_mean"],
            id="TrtDetector.forward",
        ),
        pytest.param(
            OnnxSwapper,
            lambda swapper: swapper.forward(FACES, LATENT),
            ["input_mean", "input_std"],
            id="OnnxSwapper.forward",
        ),
        pytest.param(
            TrtSwapper,
            lambda swapper: swapper.forward(FACES, LATENT),
            ["input_mean", "input_std"],
            id="TrtSwapper.forward",
        ),
        pytest.param(
            OnnxSwapper,
            lambda swapper: swapper.batch_get(images(1, 128), LATENT),
            ["input_std", "input_size", "input_mean", "input_mean", "input_std"],
            id="OnnxSwapper.batch_get",
        ),
        pytest.param(
            TrtSwapper,
            lambda swapper: swapper.batch_get(images(1, 128), LATENT),
            ["input_std", "patch", "input_mean", "input_mean", "input_std"],
            id="TrtSwapper.batch_get",
        ),
    ],
)
def test_the_normalisation_is_read_in_the_order_of_its_use(objects, capsys, cls, call, reads):
    reader = objects[cls]
    type(reader).reads.clear()

    call(reader)

    assert type(reader).reads == reads
