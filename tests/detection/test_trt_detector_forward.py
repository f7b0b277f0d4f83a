"""TrtDetector.forward: the same detections as OnnxDetector, the batch kept on the device in bound buffers."""

from __future__ import annotations

import shutil
from pathlib import Path

import cupy as cp
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

import lumigrid
import tessaro.detection as detection
from models import detector_model
from repository import TESTDATA
from tessaro.detection import OnnxDetector, TrtDetector
from tessaro.faces import find_faces, letterbox
from trt_testing import RecordingContext, RecordingStream, standin_only, two_devices

MESSAGE = "TrtFaceDetection: Running forward pass..."


def bright_squares(height: int = 640, width: int = 640, seed: int = 7) -> np.ndarray:
    """A dark, noisy BGR image with a few bright squares, so that some anchors score high and others low."""
    rng = np.random.default_rng(seed)
    image = rng.integers(0, 60, size=(height, width, 3), dtype=np.uint8)
    for top, left, side in ((40, 40, 96), (300, 200, 64), (500, 480, 128)):
        image[top : top + side, left : left + side] = 250
    return image


def assert_same_detections(trt_result, onnx_result) -> None:
    """The same detections of a generated detector. Those multiply no matrices: the stand-in's TF32 engines give
    ONNX Runtime's results bit for bit, and a GPU's differ only in the order of its float32 sums, a few units in
    the last place; rtol 1e-5 and atol 1e-4 leave a margin of well over ten."""
    for trt_parts, onnx_parts in zip(trt_result, onnx_result, strict=True):
        assert len(trt_parts) == len(onnx_parts)
        for trt_part, onnx_part in zip(trt_parts, onnx_parts, strict=True):
            np.testing.assert_allclose(cp.asnumpy(trt_part), cp.asnumpy(onnx_part), rtol=1e-5, atol=1e-4)


# The trained detector through a TF32 engine against ONNX Runtime's float32 run. Measured on the stand-in's TF32
# engine (the group photograph, the three portraits, two bright-square images): scores within 1e-3 over every
# anchor; boxes and landmarks of the anchors scoring 0.3 or more within 0.02 px. A GPU's TF32 (rounding or
# truncating, summing in another order) stays within a few times that: the tolerances are five times the largest.
CANDIDATE_SCORE_TOLERANCE = 5e-3
CANDIDATE_PIXEL_TOLERANCE = 0.1
# After suppression a face may be kept through a neighbouring anchor of almost the same score: faces match by
# overlap and score (measured: IoU 0.9997 or more, scores within 2e-4), their landmarks within a twentieth of the
# face's width.
FACE_IOU = 0.9
FACE_SCORE_TOLERANCE = 1e-2
FACE_LANDMARK_TOLERANCE = 0.05


def assert_same_candidates(trt_detector, onnx_detector, image, threshold: float) -> None:
    """Every anchor scores alike; the anchors that reach `threshold` on either back end have alike boxes and
    landmarks, and only an anchor that scores within the tolerance of `threshold` reaches it on one alone."""
    every_anchor = 0.0
    trt_result = [[cp.asnumpy(part) for part in parts] for parts in trt_detector.forward(image, every_anchor)]
    onnx_result = [[cp.asnumpy(part) for part in parts] for parts in onnx_detector.forward(image, every_anchor)]
    for trt_scores, trt_boxes, trt_kpss, onnx_scores, onnx_boxes, onnx_kpss in zip(
        *trt_result, *onnx_result, strict=True
    ):
        np.testing.assert_allclose(trt_scores, onnx_scores, rtol=0, atol=CANDIDATE_SCORE_TOLERANCE)
        trt_selected, onnx_selected = trt_scores[:, 0] >= threshold, onnx_scores[:, 0] >= threshold
        assert np.all(np.abs(onnx_scores[trt_selected != onnx_selected] - threshold) <= CANDIDATE_SCORE_TOLERANCE)
        candidates = trt_selected | onnx_selected
        np.testing.assert_allclose(
            trt_boxes[candidates], onnx_boxes[candidates], rtol=0, atol=CANDIDATE_PIXEL_TOLERANCE
        )
        np.testing.assert_allclose(trt_kpss[candidates], onnx_kpss[candidates], rtol=0, atol=CANDIDATE_PIXEL_TOLERANCE)


def box_overlap(box, other) -> float:
    overlap = np.prod(np.clip(np.minimum(box[2:], other[2:]) - np.maximum(box[:2], other[:2]), 0, None))
    return float(overlap / (np.prod(box[2:] - box[:2]) + np.prod(other[2:] - other[:2]) - overlap))


def assert_same_faces(faces, other_faces, threshold: float) -> None:
    """Each face of `faces` that scores clearly above `threshold` is one face of `other_faces`: overlapping by
    FACE_IOU or more, with an alike score and landmarks."""
    matched = set()
    for face in faces:
        if face.score < threshold + FACE_SCORE_TOLERANCE:
            continue
        overlaps = [box_overlap(face.box, other.box) for other in other_faces]
        best = int(np.argmax(overlaps))
        assert overlaps[best] >= FACE_IOU, (face, overlaps[best])
        assert best not in matched
        matched.add(best)
        other = other_faces[best]
        assert other.score == pytest.approx(face.score, abs=FACE_SCORE_TOLERANCE)
        np.testing.assert_allclose(
            other.landmarks, face.landmarks, rtol=0, atol=FACE_LANDMARK_TOLERANCE * (face.box[2] - face.box[0])
        )


def detector_pair(tmp_path: Path, model: bytes, name: str = "m") -> tuple[TrtDetector, OnnxDetector]:
    onnx_path = tmp_path / f"{name}.onnx"
    onnx_path.write_bytes(model)
    return TrtDetector(model_path=str(onnx_path)), OnnxDetector(model_bytes=model, device="cpu")


@pytest.mark.parametrize(
    "outputs, batch_axis",
    [
        pytest.param(6, False, id="6 outputs"),
        pytest.param(9, False, id="9 outputs"),
        pytest.param(10, False, id="10 outputs"),
        pytest.param(15, False, id="15 outputs"),
        pytest.param(9, True, id="9 outputs (1, N, C)"),
        pytest.param(15, True, id="15 outputs (1, N, C)"),
    ],
)
def test_the_same_detections_as_onnx_runtime_stride_by_stride(tmp_path, outputs, batch_axis):
    trt_detector, onnx_detector = detector_pair(tmp_path, detector_model(outputs, batch_axis=batch_axis))
    image = cp.asarray(bright_squares())

    for threshold in (0.0, 0.5, 2.0):
        trt_result = trt_detector.forward(image, threshold)
        assert_same_detections(trt_result, onnx_detector.forward(image, threshold))
    assert [part.shape[0] for part in trt_detector.forward(image, 0.0)[0]] == [
        part.shape[0] for part in onnx_detector.forward(image, 0.0)[0]
    ]


@pytest.fixture(scope="module")
def real_pair(tmp_path_factory) -> tuple[TrtDetector, OnnxDetector]:
    model = TESTDATA / "scrfd.onnx"
    if not model.is_file():
        pytest.skip(f"the trained face detector is not at {model}")
    folder = tmp_path_factory.mktemp("scrfd")
    copy = folder / "scrfd.onnx"
    shutil.copyfile(model, copy)
    return TrtDetector(model_path=str(copy)), OnnxDetector(model_path=str(model), device="cpu")


def group_photograph_bgr() -> np.ndarray:
    return np.ascontiguousarray(np.asarray(Image.open(TESTDATA / "group_1927.png").convert("RGB"))[..., ::-1])


@pytest.mark.parametrize(
    "image",
    [
        pytest.param(lambda: bright_squares(seed=3), id="bright squares"),
        pytest.param(lambda: letterbox(cp.asarray(group_photograph_bgr()), (640, 640))[0], id="group photograph"),
    ],
)
def test_the_real_model_gives_the_same_candidates(real_pair, image):
    trt_detector, onnx_detector = real_pair

    assert_same_candidates(trt_detector, onnx_detector, cp.asarray(image()), 0.3)


def test_the_group_photograph_gives_the_same_faces_after_suppression(real_pair):
    trt_detector, onnx_detector = real_pair
    bgr = cp.asarray(group_photograph_bgr())

    trt_faces = find_faces(trt_detector, bgr, 0.5)
    onnx_faces = find_faces(onnx_detector, bgr, 0.5)

    assert len(trt_faces) >= 25 and len(onnx_faces) >= 25
    assert_same_faces(trt_faces, onnx_faces, 0.5)
    assert_same_faces(onnx_faces, trt_faces, 0.5)


@pytest.fixture(scope="module")
def small_engine(engine_cache):
    return engine_cache.engine(detector_model(9, height=64, width=64), (1, 3, 64, 64))


@pytest.fixture
def small_detector(small_engine, capsys) -> TrtDetector:
    detector = TrtDetector(model_bytes=small_engine)
    capsys.readouterr()
    return detector


def test_every_call_prints_one_line_first_also_when_it_fails(small_detector, capsys, monkeypatch):
    printed = []
    monkeypatch.setattr("builtins.print", lambda *args, **kwargs: printed.append(args))

    small_detector.forward(cp.asarray(bright_squares(64, 64)), 0.5)
    with pytest.raises(TypeError) as raised:
        small_detector.forward("not an image", 0.5)

    assert str(raised.value) == "images must be a device image (cupy.ndarray) or a list of them, not str"
    assert printed == [(MESSAGE,), (MESSAGE,)]


def test_a_second_call_of_the_same_shape_reuses_the_buffer_and_binds_nothing(small_detector):
    buffer = small_detector.d_inputs["input.1"]
    small_detector.ctx = RecordingContext(small_detector.ctx)
    image = cp.asarray(bright_squares(64, 64))

    small_detector.forward(image, 0.5)
    small_detector.forward(image, 0.5)

    assert small_detector.d_inputs["input.1"] is buffer
    assert [name for name, _ in small_detector.ctx.calls if name == "set_tensor_address"] == []
    assert [name for name, _ in small_detector.ctx.calls if name == "execute_async_v3"] == ["execute_async_v3"] * 2
    assert [args for name, args in small_detector.ctx.calls if name == "execute_async_v3"] == [
        (small_detector.stream.ptr,)
    ] * 2


def test_results_are_not_changed_by_a_later_call(small_detector):
    first = small_detector.forward(cp.asarray(bright_squares(64, 64, seed=1)), 0.0)
    kept = [[cp.asnumpy(part) for part in parts] for parts in first]

    small_detector.forward(cp.asarray(np.full((64, 64, 3), 255, np.uint8)), 0.0)

    for parts, copies in zip(first, kept):
        for part, copy in zip(parts, copies):
            np.testing.assert_array_equal(cp.asnumpy(part), copy)


@pytest.mark.parametrize(
    "make_stream",
    [
        pytest.param(cp.cuda.Stream, id="blocking"),
        pytest.param(lambda: cp.cuda.Stream(non_blocking=True), id="non-blocking"),
    ],
)
def test_under_a_callers_stream_every_call_runs_on_its_own_image(small_detector, make_stream):
    onnx_detector = OnnxDetector(model_bytes=detector_model(9, height=64, width=64), device="cpu")

    with make_stream():
        for seed in (1, 2, 3):
            image = cp.asarray(bright_squares(64, 64, seed=seed))
            assert_same_detections(small_detector.forward(image, 0.0), onnx_detector.forward(image, 0.0))


@pytest.mark.parametrize(
    "current, calls",
    [
        pytest.param(lambda detector: cp.cuda.Stream.null, ["wait_event", "synchronize"], id="legacy default stream"),
        pytest.param(
            lambda detector: cp.cuda.Stream.ptds, ["wait_event", "synchronize"], id="per-thread default stream"
        ),
        pytest.param(lambda detector: cp.cuda.Stream(), ["wait_event", "synchronize"], id="a caller's stream"),
        pytest.param(lambda detector: detector.stream.stream, ["synchronize"], id="the object's own stream"),
    ],
)
def test_the_engine_waits_for_an_event_on_the_current_stream_unless_it_is_its_own(
    small_detector, current, calls, monkeypatch
):
    recorded = []
    real_record = cp.cuda.Stream.record
    monkeypatch.setattr(
        cp.cuda.Stream,
        "record",
        lambda stream, event=None: recorded.append((stream.ptr, event)) or real_record(stream, event),
    )
    small_detector.stream = RecordingStream(small_detector.stream)
    stream = current(small_detector)

    with stream:
        small_detector.forward(cp.asarray(bright_squares(64, 64)), 0.5)

    assert small_detector.stream.calls == calls
    assert [ptr for ptr, _ in recorded] == [stream.ptr] * calls.count("wait_event")
    assert all(isinstance(event, cp.cuda.Event) for _, event in recorded)


class _HelperWith:
    """The helper package with some of its functions replaced."""

    def __init__(self, **replaced) -> None:
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(lumigrid, name)


class _CupyWith(_HelperWith):
    """CuPy with some of its functions replaced."""

    def __getattr__(self, name):
        return getattr(cp, name)


@two_devices
def test_a_call_on_another_current_device_is_refused_before_anything_is_made_or_bound(small_detector, monkeypatch):
    batches = []
    monkeypatch.setattr(detection, "px", _HelperWith(images_to_batch=lambda *args, **kwargs: batches.append(args)))
    buffer = small_detector.d_inputs["input.1"]
    small_detector.ctx = RecordingContext(small_detector.ctx)
    image = cp.asarray(bright_squares(64, 64))

    with cp.cuda.Device(1), pytest.raises(RuntimeError) as raised:
        small_detector.forward(image, 0.5)

    assert str(raised.value) == (
        "TrtDetector's engine and buffers are on CUDA device 0, but device 1 is current: "
        "make device 0 current first (`with cp.cuda.Device(0):`)"
    )
    assert (batches, small_detector.ctx.calls) == ([], [])
    assert small_detector.d_inputs["input.1"] is buffer
    monkeypatch.undo()
    onnx_detector = OnnxDetector(model_bytes=detector_model(9, height=64, width=64), device="cpu")
    assert_same_detections(small_detector.forward(image, 0.5), onnx_detector.forward(image, 0.5))


def test_a_replacement_buffer_that_cannot_be_allocated_leaves_a_working_detector(small_detector, monkeypatch):
    onnx_detector = OnnxDetector(model_bytes=detector_model(9, height=64, width=64), device="cpu")
    buffer = small_detector.d_inputs["input.1"]
    small_detector.ctx = RecordingContext(small_detector.ctx)

    def empty(shape, dtype=float, order="C"):
        # What CuPy's memory pool raises for a buffer the device has no room for.
        raise cp.cuda.memory.OutOfMemoryError(int(np.prod(shape)) * np.dtype(dtype).itemsize, 0)

    monkeypatch.setattr(detection, "cp", _CupyWith(empty=empty))
    with pytest.raises(cp.cuda.memory.OutOfMemoryError):
        small_detector.forward(cp.asarray(bright_squares(2048, 2048)), 0.5)
    monkeypatch.undo()

    assert small_detector.d_inputs["input.1"] is buffer
    assert small_detector.ctx.calls == []
    image = cp.asarray(bright_squares(64, 64))
    assert_same_detections(small_detector.forward(image, 0.5), onnx_detector.forward(image, 0.5))
    assert small_detector.ctx.get_tensor_address("input.1") == buffer.data.ptr


@pytest.mark.parametrize(
    "engine",
    [
        pytest.param("small_engine", id="fixed engine"),
        pytest.param("open_size_engine", id="engine of 1 to 4"),
    ],
)
def test_two_images_are_refused_before_the_run(request, engine):
    detector = TrtDetector(model_bytes=request.getfixturevalue(engine))
    detector.ctx = RecordingContext(detector.ctx)
    images = [cp.asarray(bright_squares(64, 64, seed=seed)) for seed in (1, 2)]

    with pytest.raises(ValueError) as raised:
        detector.forward(images, 0.5)

    assert str(raised.value) == (
        "TrtDetector takes one image a call: this call gives a batch of 2 images, shaped "
        "(2, 3, 64, 64); call forward once per image"
    )
    assert [name for name, _ in detector.ctx.calls if name in ("set_input_shape", "execute_async_v3")] == []


def test_a_batch_of_another_size_is_refused_by_a_fixed_engine_after_the_buffer_is_rebound(small_detector):
    small_detector.ctx = RecordingContext(small_detector.ctx)

    with pytest.raises(ValueError) as raised:
        small_detector.forward(cp.asarray(bright_squares(48, 64)), 0.5)

    assert str(raised.value) == (
        "TrtDetector takes 64\u00d764 images: this image gives a batch of (1, 3, 48, 64); resize or letterbox it first"
    )
    buffer = small_detector.d_inputs["input.1"]
    assert (buffer.shape, buffer.dtype) == ((1, 3, 48, 64), cp.float32)
    assert [args for name, args in small_detector.ctx.calls if name == "set_tensor_address"] == [
        ("input.1", buffer.data.ptr)
    ]
    assert [name for name, _ in small_detector.ctx.calls if name == "execute_async_v3"] == []


def with_no_cells_at_stride_128(model: bytes) -> bytes:
    """The five-stride network on an input too small for stride 128: its three outputs cut to no rows. (Pooling
    with a window larger than the input yields one cell in ONNX Runtime, not none.)"""
    proto = onnx.load_from_string(model)
    graph = proto.graph
    names = [output.name for output in graph.output if output.name.endswith("_128")]
    for node in graph.node:
        node.output[:] = [f"{name}_uncut" if name in names else name for name in node.output]
    zero = numpy_helper.from_array(np.array([0], np.int64), "zero")
    graph.initializer.append(zero)
    graph.node.extend(helper.make_node("Slice", [f"{name}_uncut", "zero", "zero", "zero"], [name]) for name in names)
    onnx.checker.check_model(proto, full_check=True)
    return proto.SerializeToString()


@pytest.mark.parametrize(
    "outputs",
    [
        pytest.param(10, id="10 outputs"),
        pytest.param(15, id="15 outputs"),
    ],
)
def test_a_stride_without_cells_gives_arrays_without_rows_in_both_detectors(engine_cache, outputs):
    model = with_no_cells_at_stride_128(detector_model(outputs, symbolic_input=True))
    trt_detector = TrtDetector(model_bytes=engine_cache.engine(model, (1, 3, 64, 64)))
    onnx_detector = OnnxDetector(model_bytes=model, device="cpu")
    onnx_detector.input_size = (64, 64)
    image = cp.asarray(bright_squares(64, 64))

    for result in (trt_detector.forward(image, 0.0), onnx_detector.forward(image, 0.0)):
        scores, boxes, landmarks = result
        assert (scores[4].shape, boxes[4].shape) == ((0, 1), (0, 4))
        assert [part.shape for part in landmarks] == (
            [(64 * 64 // stride**2, 5, 2) for stride in (8, 16, 32)] + [(1, 5, 2), (0, 5, 2)] if outputs == 15 else []
        )
    assert_same_detections(trt_detector.forward(image, 0.0), onnx_detector.forward(image, 0.0))


def through_half_precision(model: bytes, *, half_input: bool) -> bytes:
    """The network with its input taken through float16 first: a float16 input widened by a Cast (as an FP16
    model takes its images), or a float32 input rounded to float16 and back (the same values, for ONNX Runtime)."""
    proto = onnx.load_from_string(model)
    graph = proto.graph
    image = graph.input[0].name
    for node in graph.node:
        node.input[:] = ["widened" if name == image else name for name in node.input]
    if half_input:
        graph.input[0].type.tensor_type.elem_type = TensorProto.FLOAT16
        casts = [helper.make_node("Cast", [image], ["widened"], to=TensorProto.FLOAT)]
    else:
        casts = [
            helper.make_node("Cast", [image], ["halved"], to=TensorProto.FLOAT16),
            helper.make_node("Cast", ["halved"], ["widened"], to=TensorProto.FLOAT),
        ]
    nodes = casts + list(graph.node)
    del graph.node[:]
    graph.node.extend(nodes)
    onnx.checker.check_model(proto, full_check=True)
    return proto.SerializeToString()


def test_a_half_precision_engine_keeps_its_input_type_after_a_refused_size(tmp_path):
    model = detector_model(9)
    onnx_path = tmp_path / "half.onnx"
    onnx_path.write_bytes(through_half_precision(model, half_input=True))
    trt_detector = TrtDetector(model_path=str(onnx_path))
    onnx_detector = OnnxDetector(model_bytes=through_half_precision(model, half_input=False), device="cpu")
    image = cp.asarray(bright_squares())

    assert_same_detections(trt_detector.forward(image, 0.0), onnx_detector.forward(image, 0.0))
    with pytest.raises(ValueError, match="^TrtDetector takes 640\u00d7640 images"):
        trt_detector.forward(cp.asarray(bright_squares(480, 640)), 0.0)
    assert trt_detector.d_inputs["input.1"].dtype == cp.float16
    assert_same_detections(trt_detector.forward(image, 0.0), onnx_detector.forward(image, 0.0))
    assert trt_detector.d_inputs["input.1"].dtype == cp.float16


@pytest.fixture(scope="module")
def open_size_engine(engine_cache):
    # Height and width open in the model; the engine takes 64 by 64 images in batches of one to four.
    return engine_cache.engine(detector_model(9, height=64, width=64, symbolic_input=True), (1, 3, 64, 64), max_batch=4)


def test_an_open_engine_gets_its_input_shape_set_on_the_first_call(open_size_engine):
    detector = TrtDetector(model_bytes=open_size_engine)
    onnx_detector = OnnxDetector(model_bytes=detector_model(9, height=64, width=64, symbolic_input=True), device="cpu")
    onnx_detector.input_size = (64, 64)
    detector.ctx = RecordingContext(detector.ctx)
    image = cp.asarray(bright_squares(64, 64))

    result = detector.forward(image, 0.0)

    assert_same_detections(result, onnx_detector.forward(image, 0.0))
    assert [args for name, args in detector.ctx.calls if name == "set_input_shape"] == [("input.1", (1, 3, 64, 64))]
    assert [detector.d_outputs[name].shape[0] for name in detector.output_names] == [128, 32, 8] * 3
    for name in detector.output_names:
        assert detector.ctx.get_tensor_address(name) == detector.d_outputs[name].data.ptr
    detector.forward(image, 0.0)
    assert [name for name, _ in detector.ctx.calls].count("set_input_shape") == 1


def test_a_shape_outside_the_profile_is_refused_with_the_range(open_size_engine):
    detector = TrtDetector(model_bytes=open_size_engine)

    with pytest.raises(ValueError) as raised:
        detector.forward(cp.asarray(bright_squares(32, 32)), 0.5)

    message = str(raised.value)
    assert message.startswith(
        "The engine's input 'input.1' cannot take the shape (1, 3, 32, 32): the engine was "
        "built for shapes from (1, 3, 64, 64) to (4, 3, 64, 64) (set_input_shape returned "
        "False): TensorRT logged: [E] "
    )


def test_a_refused_binding_names_the_tensor_and_what_tensorrt_logged(small_detector):
    small_detector.ctx = RecordingContext(small_detector.ctx)
    small_detector.input_tensor = "no such tensor"
    small_detector.d_inputs["no such tensor"] = cp.empty((1,), cp.float32)

    with pytest.raises(RuntimeError) as raised:
        small_detector.forward(cp.asarray(bright_squares(64, 64)), 0.5)

    assert str(raised.value).startswith(
        "TensorRT refused the buffer of tensor 'no such tensor' (set_tensor_address "
        "returned False): TensorRT logged: [E] "
    )
    assert [name for name, _ in small_detector.ctx.calls if name == "execute_async_v3"] == []


def test_a_run_on_an_unbound_context_raises_with_what_tensorrt_logged(small_detector):
    small_detector.ctx = small_detector.engine.create_execution_context()

    with pytest.raises(RuntimeError) as raised:
        small_detector.forward(cp.asarray(bright_squares(64, 64)), 0.5)

    assert str(raised.value).startswith(
        "TensorRT could not run the engine (execute_async_v3 returned False): TensorRT logged: [E] "
    )


# Real TensorRT does not measure the memory it is given; the stand-in refuses what would overrun.
@standin_only
def test_an_output_buffer_too_small_fails_the_run(small_detector):
    small = cp.empty((1,), cp.float32)
    small_detector.ctx.set_tensor_address("score_8", small.data.ptr)

    with pytest.raises(RuntimeError, match=r"^TensorRT could not run the engine \(execute_async_v3 returned False\)"):
        small_detector.forward(cp.asarray(bright_squares(64, 64)), 0.5)


def test_a_run_that_returns_false_is_never_decoded(small_detector, monkeypatch):
    small_detector.ctx = RecordingContext(small_detector.ctx, refuse=("execute_async_v3",))
    decoded = []
    monkeypatch.setattr(TrtDetector, "distance2bbox", lambda self, *args: decoded.append(args))

    with pytest.raises(RuntimeError, match=r"TensorRT logged nothing$"):
        small_detector.forward(cp.asarray(bright_squares(64, 64)), 0.5)

    assert decoded == []


def test_a_non_contiguous_image_gives_the_same_detections(small_detector):
    image = bright_squares(64, 64)
    transposed = cp.asarray(np.ascontiguousarray(image.transpose(1, 0, 2))).transpose(1, 0, 2)

    assert_same_detections(small_detector.forward(transposed, 0.3), small_detector.forward(cp.asarray(image), 0.3))


def test_the_batch_never_goes_to_the_host(small_detector):
    counting = pytest.importorskip("cupy._device_work", reason="only the CuPy stand-in counts device work").counting
    image = cp.asarray(bright_squares(64, 64))
    small_detector.forward(image, 0.5)

    with counting() as work:
        small_detector.forward(image, 0.5)

    # The only reads are the result sizes that cp.where must learn, one per stride, as in OnnxDetector.
    assert (work.to_host, work.to_device) == (work.operation_names["nonzero"], 0) == (3, 0)
