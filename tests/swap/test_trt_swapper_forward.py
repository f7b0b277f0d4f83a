"""TrtSwapper.forward: one engine run on the device, in bound buffers that fit the run, with TensorRT's refusals raised."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest

from gpu_libraries import use_standins_where_needed
from models import model_with_inputs, swapper_model
from tessaro.swap import OnnxSwapper, TrtSwapper
from trt_testing import RecordingContext, RecordingStream, two_devices

FACES = (1, 3, 128, 128)


def face_batch(count: int, side: int = 128, seed: int = 0) -> cp.ndarray:
    return cp.asarray(np.random.default_rng(seed).random((count, 3, side, side), dtype=np.float32))


def latent_rows(count: int, seed: int = 1, dtype=np.float32) -> cp.ndarray:
    return cp.asarray(np.random.default_rng(seed).random((count, 512)).astype(dtype))


@pytest.fixture
def swapper(swap_engine, capsys) -> TrtSwapper:
    made = TrtSwapper(model_bytes=swap_engine)
    capsys.readouterr()
    return made


@pytest.fixture(scope="module")
def onnx_swapper() -> OnnxSwapper:
    return OnnxSwapper(model_bytes=swapper_model(), device="cpu")


def bound_buffers(swapper: TrtSwapper) -> dict[str, tuple]:
    """Each tensor's buffer shape and type, with a check that the context reads it at its address."""
    buffers = {**swapper.d_inputs, **swapper.d_outputs}
    for name, buffer in buffers.items():
        assert swapper.ctx.get_tensor_address(name) == buffer.data.ptr, name
    return {name: (buffer.shape, buffer.dtype) for name, buffer in buffers.items()}


def test_the_first_run_makes_and_binds_input_buffers_and_fits_the_output(swapper, onnx_swapper):
    batch, latent = face_batch(4), latent_rows(4)
    swapper.ctx = RecordingContext(swapper.ctx)

    prediction = swapper.forward(batch, latent)

    assert isinstance(prediction, cp.ndarray)
    assert (prediction.shape, prediction.dtype) == ((4, 3, 128, 128), cp.float32)
    np.testing.assert_array_equal(cp.asnumpy(prediction), cp.asnumpy(onnx_swapper.forward(batch, latent)))
    assert bound_buffers(swapper) == {
        "target": ((4, 3, 128, 128), cp.float32),
        "source": ((4, 512), cp.float32),
        "output": ((4, 3, 128, 128), cp.float32),
    }
    assert swapper.ctx.named("set_input_shape") == [("target", (4, 3, 128, 128)), ("source", (4, 512))]
    assert swapper.ctx.named("execute_async_v3") == [(swapper.stream.ptr,)]
    assert not np.shares_memory(cp.asnumpy(prediction), cp.asnumpy(swapper.d_outputs["output"]))
    assert prediction.data.ptr != swapper.d_outputs["output"].data.ptr


def test_a_run_of_the_same_shapes_reuses_every_buffer_and_binds_nothing(swapper):
    swapper.forward(face_batch(4), latent_rows(4))
    buffers = {**swapper.d_inputs, **swapper.d_outputs}
    swapper.ctx = RecordingContext(swapper.ctx)

    swapper.forward(face_batch(4, seed=2), latent_rows(4, seed=3))

    assert {**swapper.d_inputs, **swapper.d_outputs} == buffers
    assert all(buffers[name] is buffer for name, buffer in {**swapper.d_inputs, **swapper.d_outputs}.items())
    assert swapper.ctx.named("set_tensor_address") == []
    assert len(swapper.ctx.named("execute_async_v3")) == 1


def test_a_run_of_another_batch_size_remakes_and_rebinds_every_buffer(swapper, onnx_swapper):
    swapper.forward(face_batch(4), latent_rows(4))
    before = {**swapper.d_inputs, **swapper.d_outputs}
    batch, latent = face_batch(2, seed=5), latent_rows(2, seed=6)

    prediction = swapper.forward(batch, latent)

    assert bound_buffers(swapper) == {
        "target": ((2, 3, 128, 128), cp.float32),
        "source": ((2, 512), cp.float32),
        "output": ((2, 3, 128, 128), cp.float32),
    }
    assert all(before[name] is not buffer for name, buffer in {**swapper.d_inputs, **swapper.d_outputs}.items())
    np.testing.assert_array_equal(cp.asnumpy(prediction), cp.asnumpy(onnx_swapper.forward(batch, latent)))


def test_a_result_is_not_changed_by_the_next_run(swapper):
    first = swapper.forward(face_batch(3), latent_rows(3))
    kept = cp.asnumpy(first)

    swapper.forward(face_batch(3, seed=9), latent_rows(3, seed=9))

    np.testing.assert_array_equal(cp.asnumpy(first), kept)


@pytest.mark.parametrize(
    "first_latent_type",
    [
        pytest.param(np.float64, id="float64 first"),
        pytest.param(np.float32, id="float32 first"),
    ],
)
def test_input_buffers_take_the_engine_tensors_type_and_the_copy_converts(swapper, onnx_swapper, first_latent_type):
    batch = face_batch(2)
    latent = latent_rows(2, dtype=first_latent_type)

    prediction = swapper.forward(batch.astype(cp.float64), latent)
    again = swapper.forward(batch, latent_rows(2, dtype=np.float64))

    assert swapper.d_inputs["source"].dtype == swapper.d_inputs["target"].dtype == cp.float32
    expected = cp.asnumpy(onnx_swapper.forward(batch, latent.astype(cp.float32)))
    np.testing.assert_array_equal(cp.asnumpy(prediction), expected)
    np.testing.assert_array_equal(cp.asnumpy(again), expected)


def test_only_the_faces_are_normalised_subtracting_then_dividing(swapper):
    # Constants that round, so that another order or a multiplication by 1 / std shows in the last bits.
    swapper.input_mean, swapper.input_std = 0.1, 0.3
    batch, latent = face_batch(2), latent_rows(2)

    swapper.forward(batch, latent)

    np.testing.assert_array_equal(cp.asnumpy(swapper.d_inputs["target"]), (cp.asnumpy(batch) - 0.1) / 0.3)
    np.testing.assert_array_equal(cp.asnumpy(swapper.d_inputs["source"]), cp.asnumpy(latent))


def test_integer_faces_with_an_integer_mean_are_normalised_to_floats(swapper):
    swapper.input_mean, swapper.input_std = 1, 2.0
    batch = cp.asarray(np.random.default_rng(4).integers(0, 255, (2, 3, 128, 128), dtype=np.uint8))

    swapper.forward(batch, latent_rows(2))

    np.testing.assert_array_equal(
        cp.asnumpy(swapper.d_inputs["target"]), ((cp.asnumpy(batch) - 1) / 2.0).astype(np.float32)
    )


def test_the_identity_normalisation_hands_the_faces_over_unchanged(swapper):
    batch = face_batch(2)

    swapper.forward(batch, latent_rows(2))

    np.testing.assert_array_equal(cp.asnumpy(swapper.d_inputs["target"]), cp.asnumpy(batch))


@pytest.mark.skipif("cupy" not in use_standins_where_needed(), reason="the device-work counter is the stand-in's")
@pytest.mark.parametrize(
    "mean, std",
    [
        pytest.param(0.0, 1.0, id="identity normalisation"),
        pytest.param(0.25, 0.5, id="mean 0.25, std 0.5"),
    ],
)
def test_repeated_runs_allocate_only_the_normalised_faces_and_the_returned_copy(swapper, mean, std):
    from cupy._device_work import counting

    swapper.input_mean, swapper.input_std = mean, std
    batch, latent = face_batch(4), latent_rows(4)
    swapper.forward(batch, latent)

    with counting() as work:
        for _ in range(3):
            swapper.forward(batch, latent)

    assert sorted(work.operation_names.elements()) == sorted(["subtract", "divide", "setitem", "setitem", "copy"] * 3)
    assert (work.allocations, work.to_host, work.to_device) == (2 * 3, 0, 0)


def test_forward_never_repeats_one_latent_row_for_several_faces(swapper):
    swapper.ctx = RecordingContext(swapper.ctx)

    # The test network broadcasts a single row itself; forward hands the engine the row as it came.
    prediction = swapper.forward(face_batch(4), latent_rows(1))

    assert swapper.ctx.named("set_input_shape") == [("target", (4, 3, 128, 128)), ("source", (1, 512))]
    assert swapper.d_inputs["source"].shape == (1, 512)
    assert prediction.shape == (4, 3, 128, 128)


def test_every_output_is_fitted_to_the_run_and_the_first_returned(engine_cache, onnx_swapper):
    swapper = TrtSwapper(model_bytes=engine_cache.engine(swapper_model(num_outputs=2), FACES))
    batch, latent = face_batch(5), latent_rows(5)

    prediction = swapper.forward(batch, latent)

    assert bound_buffers(swapper)["output_1"] == ((5, 3, 128, 128), cp.float32)
    np.testing.assert_array_equal(cp.asnumpy(swapper.d_outputs["output_1"]), cp.asnumpy(prediction))
    np.testing.assert_array_equal(cp.asnumpy(prediction), cp.asnumpy(onnx_swapper.forward(batch, latent)))


def test_faces_of_another_size_get_an_output_of_their_size(engine_cache):
    model = swapper_model(height=64, width=96)
    swapper = TrtSwapper(model_bytes=engine_cache.engine(model, (1, 3, 64, 96)))
    batch = cp.asarray(np.random.default_rng(0).random((3, 3, 64, 96), dtype=np.float32))
    latent = latent_rows(3)

    prediction = swapper.forward(batch, latent)

    assert prediction.shape == (3, 3, 64, 96)
    expected = OnnxSwapper(model_bytes=model, device="cpu").forward(batch, latent)
    np.testing.assert_array_equal(cp.asnumpy(prediction), cp.asnumpy(expected))


def test_no_faces_give_an_empty_prediction_without_a_run(swapper):
    swapper.ctx = RecordingContext(swapper.ctx)

    prediction = swapper.forward(face_batch(0), latent_rows(0))

    assert (prediction.shape, prediction.dtype) == ((0, 3, 128, 128), cp.float32)
    assert swapper.ctx.calls == []


# Refusals: TensorRT's answers are checked, and input outside what forward takes is refused before any run.


def test_more_faces_than_the_engine_takes_name_the_max_batch_it_takes(swapper):
    swapper.ctx = RecordingContext(swapper.ctx)

    with pytest.raises(ValueError) as raised:
        swapper.forward(face_batch(17), latent_rows(17))

    assert str(raised.value).startswith(
        "The engine's input 'target' cannot take the shape (17, 3, 128, 128): the engine was built for shapes from "
        "(1, 3, 128, 128) to (16, 3, 128, 128), so it runs at most 16 faces at a time: give batch_get a max_batch "
        "of at most 16 (set_input_shape returned False): TensorRT logged: [E] "
    )
    assert swapper.ctx.named("execute_async_v3") == []


def test_an_engine_for_one_face_says_so(engine_cache):
    swapper = TrtSwapper(model_bytes=engine_cache.engine(swapper_model(input_shape=[1, 3, 128, 128]), FACES))

    with pytest.raises(
        ValueError,
        match=r"so it runs at most 1 face at a time: give batch_get a max_batch of at "
        r"most 1 \(set_input_shape returned False\)",
    ):
        swapper.forward(face_batch(2), latent_rows(2))


def test_faces_of_a_size_the_engine_does_not_take_are_refused_with_its_range(swapper):
    with pytest.raises(ValueError) as raised:
        swapper.forward(face_batch(2, side=64), latent_rows(2))

    message = str(raised.value)
    assert message.startswith(
        "The engine's input 'target' cannot take the shape (2, 3, 64, 64): the engine was "
        "built for shapes from (1, 3, 128, 128) to (16, 3, 128, 128) (set_input_shape returned "
        "False): TensorRT logged: [E] "
    )
    assert "max_batch" not in message


def test_a_refused_binding_names_the_tensor_before_any_run(swapper):
    swapper.ctx = RecordingContext(swapper.ctx, refuse=("set_tensor_address",))

    with pytest.raises(RuntimeError) as raised:
        swapper.forward(face_batch(2), latent_rows(2))

    assert str(raised.value) == (
        "TensorRT refused the buffer of tensor 'target' (set_tensor_address returned False): TensorRT logged nothing"
    )
    assert swapper.ctx.named("execute_async_v3") == []


def test_a_refused_run_raises_instead_of_returning_the_buffer(swapper):
    swapper.ctx = RecordingContext(swapper.ctx, refuse=("execute_async_v3",))

    with pytest.raises(RuntimeError) as raised:
        swapper.forward(face_batch(2), latent_rows(2))

    assert (
        str(raised.value) == "TensorRT could not run the engine (execute_async_v3 returned False): TensorRT "
        "logged nothing"
    )


def test_an_input_that_forward_gives_nothing_fails_the_run_with_what_tensorrt_logged(engine_cache):
    model = model_with_inputs({"target": ["N", 3, 128, 128], "mask": ["N", 4], "source": ["N", 512]}, outputs=1)
    swapper = TrtSwapper(model_bytes=engine_cache.engine(model, FACES))

    with pytest.raises(RuntimeError) as raised:
        swapper.forward(face_batch(2), latent_rows(2))

    assert str(raised.value).startswith(
        "TensorRT could not run the engine (execute_async_v3 returned False): TensorRT logged: [E] "
    )
    assert "mask" in str(raised.value)
    assert swapper.d_inputs["mask"] is None


@pytest.mark.parametrize(
    "batch, latent, message",
    [
        pytest.param(
            lambda: cp.asarray(np.float32(0.5)),
            lambda: latent_rows(1),
            "forward takes a batch of faces along its first axis, shaped (faces, 3, 128, 128): a zero-dimensional array "
            "holds none",
            id="zero-dimensional batch",
        ),
        pytest.param(
            lambda: face_batch(1),
            lambda: cp.asarray(np.float32(0.5)),
            "forward takes latent rows along its first axis, shaped (faces, 512): a zero-dimensional array holds none",
            id="zero-dimensional latent",
        ),
    ],
)
def test_zero_dimensional_arrays_are_refused_before_any_tensorrt_call(swapper, batch, latent, message):
    swapper.ctx = RecordingContext(swapper.ctx)

    with pytest.raises(ValueError) as raised:
        swapper.forward(batch(), latent())

    assert str(raised.value) == message
    assert swapper.ctx.calls == []


def test_an_engine_without_outputs_is_refused_before_any_tensorrt_call(swapper):
    swapper.ctx = RecordingContext(swapper.ctx)
    swapper.output_names = []

    with pytest.raises(ValueError) as raised:
        swapper.forward(face_batch(1), latent_rows(1))

    assert str(raised.value) == "TrtSwapper's engine has no outputs: it needs one for the swapped faces"
    assert swapper.ctx.calls == []


@pytest.mark.parametrize("missing", ["target_name", "source_name"])
def test_a_set_up_that_found_no_inputs_fails_an_assertion(swapper, missing):
    setattr(swapper, missing, None)

    with pytest.raises(AssertionError):
        swapper.forward(face_batch(1), latent_rows(1))


@pytest.mark.parametrize(
    "faces, latent_shape, message",
    [
        pytest.param(
            4,
            (4, 1),
            "forward takes latent rows shaped (faces, 512): this latent has shape (4, 1)",
            id="a value per row",
        ),
        pytest.param(
            2,
            (2, 256),
            "forward takes latent rows shaped (faces, 512): this latent has shape (2, 256)",
            id="256 columns",
        ),
        pytest.param(
            2,
            (2, 1, 512),
            "forward takes latent rows shaped (faces, 512): this latent has shape (2, 1, 512)",
            id="three dimensions",
        ),
        pytest.param(
            4,
            (1,),
            "forward takes latent rows shaped (faces, 512), not a one-dimensional latent of shape (1,): give one "
            "identity as an array of shape (1, 512)",
            id="one value",
        ),
        pytest.param(
            1,
            (512,),
            "forward takes latent rows shaped (faces, 512), not a one-dimensional latent of shape (512,): give "
            "one identity as an array of shape (1, 512)",
            id="one dimension",
        ),
        pytest.param(
            4,
            (3, 512),
            "latent has 3 rows of 512 values for 4 faces: give one row for all faces or one row per face",
            id="3 rows for 4 faces",
        ),
        pytest.param(
            0,
            (2, 512),
            "latent has 2 rows of 512 values for 0 faces: give one row for all faces or one row per face",
            id="rows for no face",
        ),
    ],
)
def test_a_latent_the_copy_would_broadcast_is_refused_before_any_tensorrt_call(swapper, faces, latent_shape, message):
    swapper.forward(face_batch(2), latent_rows(2))
    buffers = {**swapper.d_inputs, **swapper.d_outputs}
    swapper.ctx = RecordingContext(swapper.ctx)

    with pytest.raises(ValueError) as raised:
        swapper.forward(face_batch(faces), cp.zeros(latent_shape, cp.float32))

    assert str(raised.value) == message
    assert swapper.ctx.calls == []
    assert all(buffers[name] is buffer for name, buffer in {**swapper.d_inputs, **swapper.d_outputs}.items())


@pytest.mark.parametrize(
    "current, calls",
    [
        pytest.param(lambda swapper: cp.cuda.Stream.null, ["wait_event", "synchronize"], id="legacy default stream"),
        pytest.param(
            lambda swapper: cp.cuda.Stream.ptds, ["wait_event", "synchronize"], id="per-thread default stream"
        ),
        pytest.param(lambda swapper: cp.cuda.Stream(), ["wait_event", "synchronize"], id="a caller's stream"),
        pytest.param(
            lambda swapper: cp.cuda.Stream(non_blocking=True),
            ["wait_event", "synchronize"],
            id="a caller's non-blocking stream",
        ),
        pytest.param(lambda swapper: swapper.stream.stream, ["synchronize"], id="the object's own stream"),
    ],
)
def test_the_engine_waits_for_an_event_on_the_current_stream_unless_it_is_its_own(
    swapper, onnx_swapper, current, calls, monkeypatch
):
    recorded = []
    real_record = cp.cuda.Stream.record
    monkeypatch.setattr(
        cp.cuda.Stream,
        "record",
        lambda stream, event=None: recorded.append((stream.ptr, event)) or real_record(stream, event),
    )
    swapper.stream = RecordingStream(swapper.stream)
    batch, latent = face_batch(2), latent_rows(2)

    stream = current(swapper)
    with stream:
        prediction = swapper.forward(batch, latent)

    assert swapper.stream.calls == calls
    assert [ptr for ptr, _ in recorded] == [stream.ptr] * calls.count("wait_event")
    assert all(isinstance(event, cp.cuda.Event) for _, event in recorded)
    np.testing.assert_array_equal(cp.asnumpy(prediction), cp.asnumpy(onnx_swapper.forward(batch, latent)))


@two_devices
def test_a_run_on_another_current_device_is_refused_before_anything_is_made_or_bound(swapper, onnx_swapper):
    swapper.ctx = RecordingContext(swapper.ctx)
    batch, latent = face_batch(2), latent_rows(2)

    with cp.cuda.Device(1), pytest.raises(RuntimeError) as raised:
        swapper.forward(batch, latent)

    assert str(raised.value) == (
        "TrtSwapper's engine and buffers are on CUDA device 0, but device 1 is current: "
        "make device 0 current first (`with cp.cuda.Device(0):`)"
    )
    assert swapper.ctx.calls == []
    assert swapper.d_inputs == {"target": None, "source": None}
    prediction = swapper.forward(batch, latent)
    np.testing.assert_array_equal(cp.asnumpy(prediction), cp.asnumpy(onnx_swapper.forward(batch, latent)))
