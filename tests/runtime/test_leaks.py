"""Thousands of calls of every method of both modules, valid ones and each kind of failing one: afterwards the objects
involved hold as many references as before, and no more objects are alive or memory blocks taken. No timing."""

from __future__ import annotations

import contextlib
import gc
import sys
import types
from collections.abc import Callable
from dataclasses import dataclass

import cupy as cp
import numpy as np
import onnxruntime
import pytest

import tessaro.detection as detection
import tessaro.swap as swap
from models import detector_model, swapper_model
from surface import Blob, Text, vectorcall

CALLS = 2000
# After the warm-up, caches that settle may still add a few objects, and ONNX Runtime's runs a few hundred memory
# blocks over the first thousands: a tenth of an object per call is allowed, and less than a block per call in the
# better half of the calls. A leak of one object or block per call adds as many as there are calls.
WARM_UP_CALLS = 200
RUNTIME_ERRORS = onnxruntime.capi.onnxruntime_pybind11_state
DETECTOR_SIDE = 32
# Stand-ins in the tables for what the fixtures hold.
SELF, IMAGE, MODEL_FILE, MODEL_BYTES = object(), object(), object(), object()
FACE_SIDE = 16


class Discard:
    """Standard output for the set-ups' configuration blocks: printed thousands of times, kept nowhere."""

    def write(self, text: str) -> int:
        return len(text)

    def flush(self) -> None:
        pass


class QuickRuntime(types.SimpleNamespace):
    """ONNX Runtime as the module uses it, but opening a session hands back one made before: a real session costs
    a tenth of a second, most of it in ONNX Runtime. Bytes `REFUSED` fail as ONNX Runtime fails on a bad model."""

    REFUSED = b"not a model"

    def __init__(self, sessions: dict[bytes, onnxruntime.InferenceSession]) -> None:
        super().__init__(preload_dlls=onnxruntime.preload_dlls, SessionOptions=onnxruntime.SessionOptions)
        self.sessions = sessions

    def InferenceSession(self, model_bytes, **options):  # noqa: N802 - the name the module looks up
        if model_bytes == self.REFUSED:
            raise RUNTIME_ERRORS.InvalidProtobuf("the model is refused")
        return self.sessions[model_bytes]


@dataclass(frozen=True)
class Models:
    detector: bytes
    swapper: bytes


@pytest.fixture(scope="module")
def models() -> Models:
    return Models(
        detector_model(9, height=DETECTOR_SIDE, width=DETECTOR_SIDE), swapper_model(height=FACE_SIDE, width=FACE_SIDE)
    )


@pytest.fixture(scope="module")
def quick_runtime(models):
    sessions = {
        model: onnxruntime.InferenceSession(model, providers=["CPUExecutionProvider"])
        for model in (models.detector, models.swapper)
    }
    runtime = QuickRuntime(sessions)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(detection, "onnxruntime", runtime)
        patch.setattr(swap, "onnxruntime", runtime)
        yield runtime


@pytest.fixture(scope="module")
def model_file(models, tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / "detector.onnx"
    path.write_bytes(models.detector)
    return str(path)


class Half:
    """A threshold that is a number only through its float conversion."""

    def __float__(self) -> float:
        return 0.5


def raising(error: type[BaseException], function: Callable, *args, **kwargs) -> Callable[[], None]:
    """One call that must raise `error`, as a function of no arguments."""

    def call() -> None:
        try:
            function(*args, **kwargs)
        except error:
            return
        raise AssertionError(f"{function!r} did not raise {error.__name__}")

    return call


def shared_by_the_whole_process(value) -> bool:
    """None, the booleans and the small ints: every piece of code takes and drops references to them (before
    Python 3.12 made them immortal), so their counts say nothing about the calls."""
    return value is None or type(value) is bool or (type(value) is int and -5 <= value <= 256)


def assert_leaves_nothing_behind(call: Callable[[], None], watched: list, calls: int) -> None:
    watched = [value for value in watched if not shared_by_the_whole_process(value)]
    with contextlib.redirect_stdout(Discard()):
        count_what_calls_leave(call, watched, calls)


def count_what_calls_leave(call: Callable[[], None], watched: list, calls: int) -> None:
    for _ in range(WARM_UP_CALLS):
        call()
    gc.collect()
    references = [sys.getrefcount(value) for value in watched]
    objects = len(gc.get_objects())
    blocks_added = []
    for _ in range(2):
        blocks = sys.getallocatedblocks()
        for _ in range(calls // 2):
            call()
        gc.collect()
        blocks_added.append(sys.getallocatedblocks() - blocks)
    assert [sys.getrefcount(value) for value in watched] == references
    assert len(gc.get_objects()) - objects < max(calls // 10, 20)
    # A leak adds blocks in both halves of the calls; caches that settle add them mostly in the first. Zero when
    # Python allocates with malloc (as under the sanitizers); the references and objects still count there.
    assert min(blocks_added) < calls // 2, blocks_added


# Each case: (label, function of the fixtures that gives the call and the objects to watch).
@dataclass(frozen=True)
class Case:
    label: str
    make: Callable
    calls: int = CALLS  # fewer for calls that take milliseconds

    def __str__(self) -> str:
        return self.label


def owned_by(owner: str) -> Callable[..., Case]:
    return lambda label, make, calls=CALLS: Case(f"{owner}.{label}", make, calls)


def detector_cases() -> list[Case]:
    def forward(fixtures, threshold=0.5, **keywords):
        detector, image = fixtures.detector, fixtures.image
        return (lambda: detector.forward(image, threshold, **keywords)), [detector, image, threshold]

    def refused_forward(error, *args, keywords=()):
        def make(fixtures):
            function = detection.OnnxDetector.forward
            values = [
                fixtures.detector if value is SELF else fixtures.image if value is IMAGE else value for value in args
            ]
            return raising(error, vectorcall, function, tuple(values), keywords), [
                fixtures.detector,
                fixtures.image,
                function,
            ]

        return make

    def reordered(fixtures):
        detector = fixtures.reordered_detector
        return raising(ValueError, detector.forward, fixtures.image, 0.5), [detector, fixtures.image]

    def initialize(fixtures, model_bytes=None, error=None):
        detector = fixtures.detector
        model = fixtures.models.detector if model_bytes is None else model_bytes
        if error is None:
            return (lambda: detector.initialize(model, "cpu")), [detector, model]
        return raising(error, detector.initialize, model, "cpu"), [detector, model]

    def construct(fixtures, error=None, **arguments):
        arguments = {
            key: fixtures.model_file
            if value is MODEL_FILE
            else fixtures.models.detector
            if value is MODEL_BYTES
            else value
            for key, value in arguments.items()
        }
        watched = [value for value in arguments.values() if value is not None]
        if error is None:
            return (lambda: detection.OnnxDetector(**arguments)), watched
        return raising(error, detection.OnnxDetector, **arguments), watched

    case = owned_by("OnnxDetector")
    return [
        case("forward", forward),
        case("forward, threshold converted", lambda fixtures: forward(fixtures, threshold=Half()), 1000),
        case("forward, threshold no number", refused_forward(TypeError, SELF, IMAGE, "0.5")),
        case("forward, too few arguments", refused_forward(TypeError, SELF, IMAGE)),
        case("forward, unexpected keyword", refused_forward(TypeError, SELF, IMAGE, 0.5, keywords=[("scale", 1)])),
        case(
            "forward, a value twice",
            refused_forward(TypeError, SELF, IMAGE, keywords=[("image", None), ("threshold", 0.5)]),
        ),
        case(
            "forward, a keyword twice",
            refused_forward(TypeError, SELF, IMAGE, keywords=[("threshold", 0.5), ("threshold", 0.5)]),
        ),
        case("forward, a keyword no string", refused_forward(TypeError, SELF, IMAGE, 0.5, keywords=[(1, 2)])),
        case("forward, no image", refused_forward(TypeError, SELF, None, 0.5)),
        case("forward, outputs out of order", reordered),
        case("initialize", initialize),
        case("initialize, a bytes subclass", lambda fixtures: initialize(fixtures, Blob(b"m"), TypeError)),
        case(
            "initialize, a refused model",
            lambda fixtures: initialize(fixtures, QuickRuntime.REFUSED, RUNTIME_ERRORS.InvalidProtobuf),
        ),
        case("__init__, model bytes", lambda fixtures: construct(fixtures, model_bytes=MODEL_BYTES, device="cpu")),
        case("__init__, model file", lambda fixtures: construct(fixtures, model_path=MODEL_FILE, device="cpu")),
        case(
            "__init__, missing file",
            lambda fixtures: construct(fixtures, FileNotFoundError, model_path="/nonexistent/model.onnx"),
        ),
        case("__init__, no model", lambda fixtures: construct(fixtures, AssertionError, device="cpu")),
        case("__init__, a str subclass", lambda fixtures: construct(fixtures, TypeError, device=Text("cpu"))),
    ]


def swapper_cases() -> list[Case]:
    def batch_get(fixtures, count=3, max_batch=2, latent=None, targets=None, error=None):
        swapper = fixtures.swapper
        faces = fixtures.faces[:count] if targets is None else targets
        latent = fixtures.latent if latent is None else latent
        watched = [swapper, faces, latent, *fixtures.faces]
        if error is None:
            return (lambda: swapper.batch_get(faces, latent, max_batch)), watched
        return raising(error, swapper.batch_get, faces, latent, max_batch), watched

    def forward(fixtures, batch=None, error=None):
        swapper = fixtures.swapper
        batch = fixtures.batch if batch is None else batch
        if error is None:
            return (lambda: swapper.forward(batch, fixtures.latent_rows)), [swapper, batch, fixtures.latent_rows]
        return raising(error, swapper.forward, batch, fixtures.latent_rows), [swapper, batch]

    def initialize(fixtures, device_id="0", error=None):
        swapper, model = fixtures.swapper, fixtures.models.swapper
        if error is None:
            return (lambda: swapper.initialize(model, "cpu", device_id)), [swapper, model, device_id]
        return raising(error, swapper.initialize, model, "cpu", device_id), [swapper, model, device_id]

    case = owned_by("OnnxSwapper")
    return [
        case("batch_get, one run", lambda fixtures: batch_get(fixtures, max_batch=16)),
        case("batch_get, chunks", batch_get),
        case("batch_get, a latent per face", lambda fixtures: batch_get(fixtures, latent=fixtures.latent_rows3)),
        case(
            "batch_get, latent rows for no face",
            lambda fixtures: batch_get(fixtures, latent=fixtures.latent_rows, error=ValueError),
        ),
        case("batch_get, max_batch 0", lambda fixtures: batch_get(fixtures, max_batch=0, error=ValueError)),
        case("batch_get, max_batch True", lambda fixtures: batch_get(fixtures, max_batch=True, error=TypeError)),
        case(
            "batch_get, a tuple of faces",
            lambda fixtures: batch_get(fixtures, targets=tuple(fixtures.faces), error=TypeError),
        ),
        case("forward", forward),
        case(
            "forward, a batch the network refuses",
            lambda fixtures: forward(fixtures, fixtures.latent_rows, RUNTIME_ERRORS.InvalidArgument),
        ),
        case("initialize", initialize),
        case("initialize, device_id no str", lambda fixtures: initialize(fixtures, 0, TypeError)),
    ]


def on_device_1(call: Callable[[], None], watched: list) -> tuple[Callable[[], None], list]:
    """`call` made while CUDA device 1 is current."""
    if cp.cuda.runtime.getDeviceCount() < 2:
        pytest.skip("needs two CUDA devices")

    def on_device() -> None:
        with cp.cuda.Device(1):
            call()

    return on_device, watched


def trt_detector_cases() -> list[Case]:
    def construct(fixtures, error=None, **arguments):
        watched = list(arguments.values())
        if error is None:
            return (lambda: detection.TrtDetector(**arguments)), watched
        return raising(error, detection.TrtDetector, **arguments), watched

    def initialize(fixtures, *args, error=None):
        detector = fixtures.trt_detector
        if error is None:
            return (lambda: detector.initialize(*args)), [detector, *args]
        return raising(error, detector.initialize, *args), [detector, *args]

    def forward(fixtures, image=IMAGE, threshold=0.5, error=None):
        detector = fixtures.trt_detector
        image = fixtures.image if image is IMAGE else image
        if error is None:
            return (lambda: detector.forward(image, threshold)), [detector, image, threshold]
        return raising(error, detector.forward, image, threshold), [detector, image, threshold]

    case = owned_by("TrtDetector")
    return [
        case("__init__, engine bytes", lambda fixtures: construct(fixtures, model_bytes=fixtures.engine), 1000),
        case(
            "__init__, engine found beside the model",
            lambda fixtures: construct(fixtures, model_path=fixtures.model_beside_engine),
            1000,
        ),
        case(
            "__init__, no model file",
            lambda fixtures: construct(fixtures, FileNotFoundError, model_path="/nonexistent/model.onnx"),
        ),
        case(
            "__init__, model_path a str subclass",
            lambda fixtures: construct(fixtures, TypeError, model_path=Text("m.onnx")),
        ),
        case("initialize", lambda fixtures: initialize(fixtures, fixtures.engine, "cuda", "0"), 1000),
        case(
            "initialize, bytes that are no engine",
            lambda fixtures: initialize(fixtures, b"not an engine", "cuda", "0", error=RuntimeError),
        ),
        case(
            "initialize, too few arguments",
            lambda fixtures: initialize(fixtures, fixtures.engine, "cuda", error=TypeError),
        ),
        case("forward", forward, 800),
        case("forward, no image", lambda fixtures: forward(fixtures, None, error=TypeError)),
        case("forward, threshold no number", lambda fixtures: forward(fixtures, threshold="0.5", error=TypeError)),
        case("forward, two images", lambda fixtures: forward(fixtures, [fixtures.image] * 2, error=ValueError), 800),
        case(
            "forward, another device current",
            lambda fixtures: on_device_1(*forward(fixtures, error=RuntimeError)),
            1000,
        ),
    ]


def trt_swapper_cases() -> list[Case]:
    def calling(method, arguments, error=None, swapper="trt_swapper"):
        """`method` of a TrtSwapper of the fixtures, with the arguments that `arguments` takes from the fixtures."""

        def make(fixtures):
            function, args = getattr(getattr(fixtures, swapper), method), arguments(fixtures)
            call = (lambda: function(*args)) if error is None else raising(error, function, *args)
            return call, [getattr(fixtures, swapper), *args]

        return make

    def construct(fixtures):
        return (lambda: swap.TrtSwapper(model_bytes=fixtures.swap_engine)), [fixtures.swap_engine]

    # Set-ups get a swapper of their own: a set-up resets the face size that the others' batch_get reads.
    case = owned_by("TrtSwapper")
    return [
        case("__init__, engine bytes", construct, 1000),
        case(
            "initialize", calling("initialize", lambda f: (f.swap_engine, "cuda", "0"), swapper="set_up_swapper"), 1000
        ),
        case(
            "initialize, bytes that are no engine",
            calling("initialize", lambda f: (b"not an engine", "cuda", "0"), RuntimeError, "set_up_swapper"),
        ),
        case("initialize, too few arguments", calling("initialize", lambda f: (f.swap_engine, "cuda"), TypeError)),
        case("forward", calling("forward", lambda f: (f.batch, f.latent_rows)), 800),
        case(
            "forward, more faces than the engine takes",
            calling("forward", lambda f: (f.batch[[0] * 17], f.latent_rows[[0] * 17]), ValueError),
        ),
        case("forward, a zero-dimensional latent", calling("forward", lambda f: (f.batch, f.latent[0]), ValueError)),
        case(
            "forward, a latent of one value per row",
            calling("forward", lambda f: (f.batch, f.latent_rows[:, :1]), ValueError),
        ),
        case(
            "forward, another device current",
            lambda fixtures: on_device_1(
                *calling("forward", lambda f: (f.batch, f.latent_rows), RuntimeError)(fixtures)
            ),
            1000,
        ),
        case("batch_get, chunks", calling("batch_get", lambda f: (f.faces, f.latent, 2)), 800),
        case(
            "batch_get, a list of latents", calling("batch_get", lambda f: (f.faces, [f.latent_rows, f.latent], 2)), 800
        ),
        case(
            "batch_get, latent rows for no face",
            calling("batch_get", lambda f: (f.faces, f.latent_rows, 2), ValueError),
        ),
        case("batch_get, max_batch a float", calling("batch_get", lambda f: (f.faces, f.latent, 4.0), TypeError)),
    ]


@pytest.fixture(scope="module")
def fixtures(models, quick_runtime, model_file, engine_cache, tmp_path_factory):
    engine = engine_cache.engine(models.detector, (1, 3, DETECTOR_SIDE, DETECTOR_SIDE))
    folder = tmp_path_factory.mktemp("engine")
    (folder / "detector.onnx").write_bytes(models.detector)
    (folder / "detector.trt").write_bytes(engine)
    detector = detection.OnnxDetector(model_bytes=models.detector, device="cpu")
    reordered_detector = detection.OnnxDetector(model_bytes=models.detector, device="cpu")
    reordered_detector.output_names = reordered_detector.output_names[::-1]
    swapper = swap.OnnxSwapper(model_bytes=models.swapper, device="cpu")
    swap_engine = engine_cache.engine(models.swapper, (1, 3, FACE_SIDE, FACE_SIDE))
    trt_swapper = swap.TrtSwapper(model_bytes=swap_engine)
    trt_swapper.patch = FACE_SIDE
    faces = [cp.asarray(np.full((FACE_SIDE, FACE_SIDE, 3), 40 * index, np.uint8)) for index in range(3)]
    return types.SimpleNamespace(
        models=models,
        model_file=model_file,
        engine=engine,
        model_beside_engine=str(folder / "detector.onnx"),
        trt_detector=detection.TrtDetector(model_bytes=engine),
        detector=detector,
        reordered_detector=reordered_detector,
        image=cp.asarray(np.random.default_rng(3).integers(0, 256, (DETECTOR_SIDE, DETECTOR_SIDE, 3), np.uint8)),
        swapper=swapper,
        swap_engine=swap_engine,
        trt_swapper=trt_swapper,
        set_up_swapper=swap.TrtSwapper(model_bytes=swap_engine),
        faces=faces,
        latent=cp.asarray(np.full(512, 0.3, np.float32)),
        latent_rows=cp.asarray(np.full((2, 512), 0.3, np.float32)),
        latent_rows3=cp.asarray(np.full((3, 512), 0.3, np.float32)),
        batch=cp.asarray(np.full((2, 3, FACE_SIDE, FACE_SIDE), 0.5, np.float32)),
    )


@pytest.mark.parametrize(
    "case", [*detector_cases(), *swapper_cases(), *trt_detector_cases(), *trt_swapper_cases()], ids=str
)
def test_repeated_calls_leave_nothing_behind(fixtures, case):
    call, watched = case.make(fixtures)

    assert_leaves_nothing_behind(call, watched, case.calls)
