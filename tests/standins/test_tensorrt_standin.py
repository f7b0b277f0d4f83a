"""The TensorRT stand-in builds, loads and runs engines, and fails, as TensorRT 11.4 does.

Tests marked ``standin_only`` check what only the stand-in can show: its engine format, work that
waits for the stream, and its stricter checks of the memory bound to an engine. The rest hold for
the real TensorRT and CuPy on a GPU too.
"""

import contextlib
import gc
import io
import re

import cupy as cp
import numpy as np
import onnx
import onnxruntime
import pytest
import tensorrt as trt

import models
from gpu_libraries import use_standins_where_needed

standin_only = pytest.mark.skipif(
    "tensorrt" not in use_standins_where_needed(), reason="shows what only the CPU stand-in can"
)
two_devices = pytest.mark.skipif(cp.cuda.runtime.getDeviceCount() < 2, reason="needs two CUDA devices")

LOG_LINE = re.compile(r"^\[\d\d/\d\d/\d{4}-\d\d:\d\d:\d\d\] \[TRT\] \[([FEWIV])\] (.*)$", re.MULTILINE)
DEPRECATED_WITH = (
    "Context managers for TensorRT types are deprecated. "
    "Memory will be freed automatically when the reference count reaches 0."
)
BATCH_RANGE = {
    "target": ((1, 3, 128, 128), (4, 3, 128, 128), (16, 3, 128, 128)),
    "source": ((1, 512), (4, 512), (16, 512)),
}


class RecordingLogger(trt.ILogger):
    """Keeps every message TensorRT logs, as (severity, message)."""

    def __init__(self) -> None:
        trt.ILogger.__init__(self)
        self.messages = []

    def log(self, severity, msg):
        self.messages.append((severity, msg))


def build(model: bytes, profile: dict | None = None, *, logger=None, monitor=None):
    """The serialized engine of an ONNX model (an IHostMemory, or None), built with one optimization profile."""
    logger = logger or trt.Logger()
    builder = trt.Builder(logger)
    network = builder.create_network(0)
    parser = trt.OnnxParser(network, logger)
    assert parser.parse(model), [parser.get_error(i).desc() for i in range(parser.num_errors)]
    config = builder.create_builder_config()
    if monitor is not None:
        config.progress_monitor = monitor
    if profile:
        optimization_profile = builder.create_optimization_profile()
        for name, (low, optimum, high) in profile.items():
            optimization_profile.set_shape(name, low, optimum, high)
        assert config.add_optimization_profile(optimization_profile) == 0
    return builder.build_serialized_network(network, config)


def errors_logged(capfd) -> list[str]:
    return [message for letter, message in LOG_LINE.findall(capfd.readouterr().out) if letter == "E"]


def assert_error_logged(capfd, fragment: str) -> None:
    """An error was logged; on the stand-in, whose messages are known, one that contains ``fragment``."""
    errors = errors_logged(capfd)
    assert errors
    if "tensorrt" in use_standins_where_needed():
        assert any(fragment in error for error in errors), errors


@pytest.fixture(scope="module")
def swapper_plan() -> bytes:
    plan = build(models.swapper_model(), BATCH_RANGE)
    return bytes(plan)


@pytest.fixture
def engine(swapper_plan):
    return trt.Runtime(trt.Logger()).deserialize_cuda_engine(swapper_plan)


class SwapRun:
    """A swapper context with its shapes set for a batch and every tensor bound to a device buffer."""

    def __init__(self, engine, batch: int = 3) -> None:
        rng = np.random.default_rng(batch)
        self.context = engine.create_execution_context()
        self.host = {
            "target": rng.random((batch, 3, 128, 128), np.float32),
            "source": rng.random((batch, 512), np.float32),
        }
        self.buffers = {name: cp.asarray(array) for name, array in self.host.items()}
        self.buffers["output"] = cp.zeros((batch, 3, 128, 128), dtype=cp.float32)
        for name in ("target", "source"):
            assert self.context.set_input_shape(name, self.host[name].shape)
        for name, buffer in self.buffers.items():
            assert self.context.set_tensor_address(name, buffer.data.ptr)
        self.stream = cp.cuda.Stream()

    def expected(self) -> np.ndarray:
        session = onnxruntime.InferenceSession(models.swapper_model(), providers=["CPUExecutionProvider"])
        return session.run(["output"], self.host)[0]


class TestBuildAndRun:
    def test_a_built_engine_runs_as_onnx_runtime_runs_its_model(self, engine):
        run = SwapRun(engine)
        assert run.context.get_tensor_shape("output") == (3, 3, 128, 128)
        assert run.context.execute_async_v3(run.stream.ptr) is True
        run.stream.synchronize()
        np.testing.assert_array_equal(run.buffers["output"].get(), run.expected())

    def test_the_engine_reports_its_tensors_inputs_first_with_dynamic_dims_and_the_profile(self, engine):
        names = [name for name in engine]
        assert names == ["target", "source", "output"] == [engine[i] for i in range(engine.num_io_tensors)]
        assert engine[-1] == "output"
        with pytest.raises(IndexError, match="Out of bounds"):
            engine[3]
        with pytest.raises(TypeError):
            len(engine)
        modes = [engine.get_tensor_mode(name) for name in names]
        assert modes == [trt.TensorIOMode.INPUT, trt.TensorIOMode.INPUT, trt.TensorIOMode.OUTPUT]
        assert [engine.get_tensor_shape(name) for name in names] == [[-1, 3, 128, 128], [-1, 512], [-1, 3, 128, 128]]
        assert engine.get_tensor_dtype("output") == trt.DataType.FLOAT
        assert engine.get_tensor_profile_shape("target", 0) == [list(shape) for shape in BATCH_RANGE["target"]]

    def test_names_the_engine_lacks_get_empty_answers_and_an_error_logged(self, engine, capfd):
        assert engine.get_tensor_name(3) is None
        assert engine[-4] is None
        assert engine.get_tensor_mode("missing") == trt.TensorIOMode.NONE
        with pytest.raises(ValueError):
            len(engine.get_tensor_shape("missing"))
        assert len(errors_logged(capfd)) == 4

    def test_output_shapes_follow_the_input_shapes_set(self, engine):
        context = engine.create_execution_context()
        assert context.get_tensor_shape("output") == (-1, 3, 128, 128)
        assert not context.all_binding_shapes_specified
        assert context.set_input_shape("target", (5, 3, 128, 128))
        assert context.set_input_shape("source", trt.Dims([5, 512]))
        assert context.all_binding_shapes_specified
        assert context.get_tensor_shape("output") == (5, 3, 128, 128)

    @pytest.mark.parametrize(
        "model, output_shapes",
        [
            pytest.param(
                models.detector_model(6),
                [(12800, 1), (3200, 1), (800, 1), (12800, 4), (3200, 4), (800, 4)],
                id="static input",
            ),
            pytest.param(
                models.detector_model(6, symbolic_input=True), [(-1, 1)] * 3 + [(-1, 4)] * 3, id="symbolic input"
            ),
        ],
    )
    def test_detector_outputs_keep_the_model_order_and_are_dynamic_only_where_an_input_is(self, model, output_shapes):
        dynamic = b"anchors_8" in model
        profile = {"input.1": ((1, 3, 640, 640), (1, 3, 640, 640), (16, 3, 640, 640))} if dynamic else None
        engine = trt.Runtime(trt.Logger()).deserialize_cuda_engine(build(model, profile))
        outputs = [name for name in engine if engine.get_tensor_mode(name) == trt.TensorIOMode.OUTPUT]
        assert outputs == ["score_8", "score_16", "score_32", "bbox_8", "bbox_16", "bbox_32"]
        assert [engine.get_tensor_shape(name) for name in outputs] == [list(s) for s in output_shapes]

    def test_the_serialized_engine_is_a_buffer_without_len(self, tmp_path):
        plan = build(models.swapper_model(), BATCH_RANGE)
        assert not hasattr(plan, "__len__")
        assert plan.nbytes == len(bytes(plan)) == memoryview(plan).nbytes
        path = tmp_path / "swapper.trt"
        with open(path, "wb") as file:
            file.write(plan)
        assert path.read_bytes() == bytes(plan)
        assert trt.Runtime(trt.Logger()).deserialize_cuda_engine(path.read_bytes()) is not None

    def test_a_logger_subclass_hears_every_message_and_its_exceptions_are_swallowed(self, capfd):
        class RaisingLogger(trt.ILogger):
            def log(self, severity, msg):
                raise ValueError("logger broke")

        recording = RecordingLogger()
        assert trt.Runtime(recording).deserialize_cuda_engine(b"not an engine") is None
        assert [severity for severity, _ in recording.messages] == [trt.ILogger.ERROR]
        assert trt.Runtime(RaisingLogger()).deserialize_cuda_engine(b"not an engine") is None
        assert "[ERROR] Exception caught in log(): ValueError: logger broke" in capfd.readouterr().err


# Precision: an engine built with TF32 (the default) rounds what its convolutions and matrix products multiply.


def tf32_reference(values) -> np.ndarray:
    """float32 values rounded to TF32's 10 mantissa bits, to nearest, ties to even, written out on the bits."""
    values = np.asarray(values, np.float32)
    bits = values.view(np.uint32).astype(np.uint64)
    rounded = ((bits + 0xFFF + ((bits >> 13) & 1)) & ~np.uint64(0x1FFF)).astype(np.uint32).view(np.float32)
    return np.where(np.isfinite(values), rounded, values)


def hard_to_round(count: int = 64) -> np.ndarray:
    """float32 values of every scale (no subnormals), with halfway cases both ways, carries into the next
    power of two, and inf and NaN."""
    rng = np.random.default_rng(5)
    values = (rng.standard_normal(count) * np.exp2(rng.integers(-100, 100, count))).astype(np.float32)
    bits = values.view(np.uint32)
    halfway = (bits[:8] & ~np.uint32(0x3FFF)) | np.uint32(0x1000)
    halfway_odd = (bits[8:16] & ~np.uint32(0x3FFF)) | np.uint32(0x3000)
    carries = bits[16:20] | np.uint32(0x7FFFFF)
    special = np.array([np.inf, -np.inf, np.nan, 0.0, -0.0, 1.0], np.float32)
    return np.concatenate([np.concatenate([halfway, halfway_odd, carries]).view(np.float32), values[20:], special])


def product_model(op_type: str, x_shape, weight, output_shape, bias=None) -> bytes:
    """`op_type` of the input "x" and the weight initializer "w" (and the bias "c" where given), as "y"."""
    initializers = [onnx.numpy_helper.from_array(np.asarray(weight, np.float32), "w")]
    inputs = ["x", "w"]
    if bias is not None:
        initializers.append(onnx.numpy_helper.from_array(np.asarray(bias, np.float32), "c"))
        inputs.append("c")
    graph = onnx.helper.make_graph(
        [onnx.helper.make_node(op_type, inputs, ["y"])],
        "product",
        [onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, list(x_shape))],
        [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, list(output_shape))],
        initializers,
    )
    model = onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", models.OPSET)])
    model.ir_version = models.IR_VERSION
    return model.SerializeToString()


def run_built(model: bytes, x: np.ndarray, *, tf32: bool) -> dict[str, np.ndarray]:
    """Every output of an engine of `model` built with TF32 left as the builder sets it or cleared, for input "x"."""
    logger = trt.Logger()
    builder = trt.Builder(logger)
    network = builder.create_network(0)
    assert trt.OnnxParser(network, logger).parse(model)
    config = builder.create_builder_config()
    assert config.get_flag(trt.BuilderFlag.TF32)
    if not tf32:
        config.clear_flag(trt.BuilderFlag.TF32)
    engine = trt.Runtime(logger).deserialize_cuda_engine(builder.build_serialized_network(network, config))
    context = engine.create_execution_context()
    buffers = {"x": cp.asarray(x)}
    for name in engine:
        if engine.get_tensor_mode(name) == trt.TensorIOMode.OUTPUT:
            buffers[name] = cp.zeros(tuple(engine.get_tensor_shape(name)), cp.float32)
    for name, buffer in buffers.items():
        assert context.set_tensor_address(name, buffer.data.ptr)
    stream = cp.cuda.Stream()
    assert context.execute_async_v3(stream.ptr)
    stream.synchronize()
    return {name: buffer.get() for name, buffer in buffers.items() if name != "x"}


VALUES = hard_to_round()
COUNT = len(VALUES)
BIAS = np.random.default_rng(6).standard_normal(COUNT).astype(np.float32)
# Each model multiplies the values by one (the elementwise Mul by three), so that its output shows them as the
# operation multiplied them: (model, input "x", output without TF32, output with TF32).
ROUNDED_PRODUCTS = {
    "Conv input": (
        product_model("Conv", (1, 1, 1, COUNT), np.ones((1, 1, 1, 1)), (1, 1, 1, COUNT)),
        VALUES.reshape(1, 1, 1, COUNT),
        VALUES,
        tf32_reference(VALUES),
    ),
    "Conv weight": (
        product_model("Conv", (1, 1, 1, 1), VALUES.reshape(COUNT, 1, 1, 1), (1, COUNT, 1, 1)),
        np.ones((1, 1, 1, 1), np.float32),
        VALUES,
        tf32_reference(VALUES),
    ),
    "ConvTranspose input": (
        product_model("ConvTranspose", (1, 1, 1, COUNT), np.ones((1, 1, 1, 1)), (1, 1, 1, COUNT)),
        VALUES.reshape(1, 1, 1, COUNT),
        VALUES,
        tf32_reference(VALUES),
    ),
    "ConvTranspose weight": (
        product_model("ConvTranspose", (1, 1, 1, 1), VALUES.reshape(1, COUNT, 1, 1), (1, COUNT, 1, 1)),
        np.ones((1, 1, 1, 1), np.float32),
        VALUES,
        tf32_reference(VALUES),
    ),
    "MatMul input": (
        product_model("MatMul", (COUNT, 1), np.ones((1, 1)), (COUNT, 1)),
        VALUES.reshape(COUNT, 1),
        VALUES,
        tf32_reference(VALUES),
    ),
    "MatMul weight": (
        product_model("MatMul", (1, 1), VALUES.reshape(1, COUNT), (1, COUNT)),
        np.ones((1, 1), np.float32),
        VALUES,
        tf32_reference(VALUES),
    ),
    "Gemm weight, bias added exactly": (
        product_model("Gemm", (1, 1), VALUES.reshape(1, COUNT), (1, COUNT), bias=BIAS),
        np.ones((1, 1), np.float32),
        VALUES + BIAS,
        tf32_reference(VALUES) + BIAS,
    ),
    "elementwise Mul": (
        product_model("Mul", (1, COUNT), np.full(COUNT, 3.0), (1, COUNT)),
        VALUES.reshape(1, COUNT),
        VALUES * np.float32(3),
        VALUES * np.float32(3),
    ),
}


@standin_only
class TestPrecision:
    @pytest.mark.parametrize(
        "tf32",
        [
            pytest.param(False, id="TF32 cleared"),
            pytest.param(True, id="TF32 (the default)"),
        ],
    )
    @pytest.mark.parametrize("case", ROUNDED_PRODUCTS.values(), ids=list(ROUNDED_PRODUCTS))
    def test_what_convolutions_and_matrix_products_multiply_is_rounded_to_tf32(self, case, tf32):
        model, x, exact, rounded = case

        (output,) = run_built(model, x, tf32=tf32).values()

        np.testing.assert_array_equal(output.reshape(-1), rounded if tf32 else exact)

    def test_a_weight_an_elementwise_operation_also_reads_stays_exact_there(self):
        weight = onnx.numpy_helper.from_array(VALUES.reshape(1, COUNT), "w")
        nodes = [
            onnx.helper.make_node("MatMul", ["x", "w"], ["matrix_product"]),
            onnx.helper.make_node("Mul", ["x", "w"], ["elementwise_product"]),
        ]
        outputs = [
            onnx.helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, [1, COUNT])
            for name in ("matrix_product", "elementwise_product")
        ]
        graph = onnx.helper.make_graph(
            nodes,
            "shared_weight",
            [onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 1])],
            outputs,
            [weight],
        )
        model = onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", models.OPSET)])
        model.ir_version = models.IR_VERSION

        products = run_built(model.SerializeToString(), np.ones((1, 1), np.float32), tf32=True)

        np.testing.assert_array_equal(products["matrix_product"].reshape(-1), tf32_reference(VALUES))
        np.testing.assert_array_equal(products["elementwise_product"].reshape(-1), VALUES)

    def test_a_convolution_sums_tf32_products_in_float32(self):
        rng = np.random.default_rng(8)
        x = rng.standard_normal((1, 64, 6, 6)).astype(np.float32)
        weight = rng.standard_normal((8, 64, 3, 3)).astype(np.float32)
        model = product_model("Conv", x.shape, weight, (1, 8, 4, 4))

        def convolution(x, weight):
            windows = np.lib.stride_tricks.sliding_window_view(x.astype(np.float64), (3, 3), axis=(2, 3))
            return np.einsum("nchwij,ocij->nohw", windows, weight.astype(np.float64))

        tf32 = run_built(model, x, tf32=True)["y"]
        fp32 = run_built(model, x, tf32=False)["y"]

        # ONNX Runtime's float32 sums of these 576 products miss the exact sums by under half an epsilon of the
        # sum of their magnitudes; the bound allows eight times that.
        summed = 4 * np.finfo(np.float32).eps * convolution(np.abs(x), np.abs(weight))
        assert np.all(np.abs(tf32 - convolution(tf32_reference(x), tf32_reference(weight))) <= summed)
        assert np.all(np.abs(fp32 - convolution(x, weight)) <= summed)
        # TF32's rounding is of another size (about a hundred epsilons here): it shows in nearly every output.
        assert np.mean(np.abs(tf32 - fp32) > summed) > 0.9


@standin_only
class TestWorkWaitsForTheStream:
    def test_outputs_appear_when_the_stream_is_synchronized_from_the_inputs_then(self, engine):
        from cupy.cuda.stream import _has_pending_work

        run = SwapRun(engine)
        assert run.context.execute_async_v3(run.stream.ptr)
        assert _has_pending_work(run.stream.ptr)
        assert not run.buffers["output"].get().any()
        run.buffers["source"][...] = 7.0
        run.host["source"][...] = 7.0
        run.stream.synchronize()
        assert not _has_pending_work(run.stream.ptr)
        np.testing.assert_array_equal(run.buffers["output"].get(), run.expected())

    def test_the_null_stream_runs_at_once(self, engine):
        run = SwapRun(engine)
        assert run.context.execute_async_v3(0)
        np.testing.assert_array_equal(run.buffers["output"].get(), run.expected())

    def test_memory_freed_before_the_synchronize_is_logged_and_not_touched(self, engine, capfd):
        run = SwapRun(engine)
        assert run.context.execute_async_v3(run.stream.ptr)
        del run.buffers["output"]
        gc.collect()
        run.stream.synchronize()
        assert_error_logged(capfd, "output was freed before the stream was synchronized")


def _run_and_read(run, stream) -> np.ndarray:
    assert run.context.execute_async_v3(stream.ptr)
    stream.synchronize()
    return run.buffers["output"].get()


def _new_source(run, value: float) -> None:
    run.buffers["source"][...] = value
    run.host["source"][...] = value


@standin_only
class TestWorkOnAnotherStream:
    """A run that CUDA does not order after the current stream's work reads its inputs as they were before it."""

    def test_inputs_written_on_the_current_stream_are_read_once_the_run_waits_for_it(self, engine):
        run = SwapRun(engine)
        before = _run_and_read(run, run.stream)
        writer = cp.cuda.Stream()
        with writer:
            _new_source(run, 7.0)
            np.testing.assert_array_equal(_run_and_read(run, run.stream), before)

            run.stream.wait_event(writer.record())
            np.testing.assert_array_equal(_run_and_read(run, run.stream), run.expected())
            # An event orders the work before it, not the work that comes after.
            _new_source(run, 3.0)
            assert not np.array_equal(_run_and_read(run, run.stream), run.expected())

    def test_memory_no_run_has_read_reads_as_never_written(self, engine):
        run = SwapRun(engine)
        with cp.cuda.Stream():
            assert np.isnan(_run_and_read(run, run.stream)).all()

    @pytest.mark.parametrize(
        "non_blocking, ordered",
        [
            pytest.param(False, True, id="blocking"),
            pytest.param(True, False, id="non-blocking"),
        ],
    )
    def test_the_legacy_default_streams_work_comes_first_only_for_a_blocking_stream(
        self, engine, non_blocking, ordered
    ):
        run = SwapRun(engine)
        stream = cp.cuda.Stream(non_blocking=non_blocking)
        before = _run_and_read(run, run.stream)
        _new_source(run, 7.0)
        assert np.array_equal(_run_and_read(run, stream), run.expected() if ordered else before)

    def test_a_run_on_the_current_stream_itself_needs_no_event(self, engine):
        run = SwapRun(engine)
        with run.stream:
            _new_source(run, 7.0)
            np.testing.assert_array_equal(_run_and_read(run, run.stream), run.expected())


class TestEvents:
    def test_a_new_event_is_done_and_recording_hands_back_the_event(self):
        event = cp.cuda.Event()
        assert event.done
        assert isinstance(event.ptr, int) and event.ptr
        stream = cp.cuda.Stream()
        assert stream.record(event) is event
        assert isinstance(stream.record(), cp.cuda.Event)
        event.record()
        event.synchronize()
        assert event.done

    def test_an_interprocess_event_must_not_time(self):
        with pytest.raises(ValueError, match="^Timing must be disabled for interprocess events$"):
            cp.cuda.Event(interprocess=True)
        cp.cuda.Event(disable_timing=True, interprocess=True)

    @standin_only
    def test_an_event_is_done_when_the_work_queued_before_it_has_run(self, engine):
        from cupy.cuda.stream import _has_pending_work

        first, second = SwapRun(engine), SwapRun(engine, batch=2)
        assert first.context.execute_async_v3(first.stream.ptr)
        event = first.stream.record()
        assert second.context.execute_async_v3(first.stream.ptr)
        assert not event.done

        event.synchronize()
        assert event.done and _has_pending_work(first.stream.ptr)
        np.testing.assert_array_equal(first.buffers["output"].get(), first.expected())
        assert not second.buffers["output"].get().any()

    @standin_only
    def test_a_stream_that_waits_for_an_event_runs_the_work_before_it_first(self, engine):
        run = SwapRun(engine)
        assert run.context.execute_async_v3(run.stream.ptr)
        waiting = cp.cuda.Stream()
        waiting.wait_event(run.stream.record())

        waiting.synchronize()
        np.testing.assert_array_equal(run.buffers["output"].get(), run.expected())


def _unbind_output(run):
    run.context.set_tensor_address("output", 0)


def _unset_shapes(run):
    run.context = run.context.engine.create_execution_context()
    for name, buffer in run.buffers.items():
        run.context.set_tensor_address(name, buffer.data.ptr)


def _bind(name: str, make):
    def rebind(run):
        run.kept = make(run)
        run.context.set_tensor_address(name, run.kept.data.ptr)

    return rebind


def _freed_output(run):
    address = cp.zeros((3, 3, 128, 128), dtype=cp.float32).data.ptr
    gc.collect()
    run.context.set_tensor_address("output", address)


def _on_device_1(run):
    with cp.cuda.Device(1):
        return cp.zeros((3, 3, 128, 128), dtype=cp.float32)


class TestRefusedRuns:
    @pytest.mark.parametrize(
        "spoil, logged",
        [
            pytest.param(_unbind_output, "output", id="unbound output"),
            pytest.param(_unset_shapes, "target", id="input shape not set"),
            pytest.param(
                _bind("output", lambda run: cp.zeros((2, 3, 128, 128), dtype=cp.float32)),
                "needs 589824",
                marks=standin_only,
                id="buffer too small",
            ),
            pytest.param(
                _bind("target", lambda run: cp.zeros((3, 3, 128, 256), dtype=cp.float32)[..., ::2]),
                "not C-contiguous",
                marks=standin_only,
                id="not contiguous",
            ),
            pytest.param(_freed_output, "no live CuPy allocation", marks=standin_only, id="freed buffer"),
            pytest.param(
                _bind("output", _on_device_1),
                "memory of device 1",
                marks=[standin_only, two_devices],
                id="buffer on another device",
            ),
        ],
    )
    def test_execute_returns_false_logs_why_and_runs_nothing(self, engine, capfd, spoil, logged):
        run = SwapRun(engine)
        spoil(run)
        capfd.readouterr()
        assert run.context.execute_async_v3(run.stream.ptr) is False
        run.stream.synchronize()
        assert_error_logged(capfd, logged)
        assert not run.buffers["output"].get().any()

    @standin_only
    def test_the_bound_array_is_checked_not_a_later_view_at_the_same_address(self, engine):
        run = SwapRun(engine)
        bound_address = run.buffers["output"].data.ptr
        first_face = run.buffers["output"][0]
        assert first_face.data.ptr == bound_address
        assert run.context.execute_async_v3(0) is True
        np.testing.assert_array_equal(run.buffers["output"].get(), run.expected())

    @standin_only
    def test_an_unknown_stream_handle_is_refused(self, engine, capfd):
        run = SwapRun(engine)
        assert run.context.execute_async_v3(0x7FFF0) is False
        assert_error_logged(capfd, "0x7fff0 is not the handle of a CUDA stream")

    @standin_only
    @two_devices
    def test_the_engine_runs_only_while_its_device_is_current(self, swapper_plan, capfd):
        with cp.cuda.Device(1):
            engine = trt.Runtime(trt.Logger()).deserialize_cuda_engine(swapper_plan)
            run = SwapRun(engine)
        assert run.context.execute_async_v3(0) is False
        assert_error_logged(capfd, "the engine was deserialized on device 1")
        with cp.cuda.Device(1):
            assert run.context.execute_async_v3(0) is True
        np.testing.assert_array_equal(run.buffers["output"].get(), run.expected())

    @pytest.mark.parametrize(
        "name, shape, logged",
        [
            pytest.param("missing", (3, 3, 128, 128), "missing", id="unknown name"),
            pytest.param("output", (3, 3, 128, 128), "output", id="an output"),
            pytest.param("target", (3, 3, 128), "target", id="wrong rank"),
            pytest.param("target", (3, 3, 64, 128), "target", id="fixed dimension contradicted"),
            pytest.param("target", (17, 3, 128, 128), "target", id="above the profile"),
            pytest.param("target", (0, 3, 128, 128), "target", id="below the profile"),
        ],
    )
    def test_set_input_shape_refuses_what_the_engine_cannot_take(self, engine, capfd, name, shape, logged):
        context = engine.create_execution_context()
        assert context.set_input_shape(name, shape) is False
        assert_error_logged(capfd, logged)
        assert context.get_tensor_shape("target") == (-1, 3, 128, 128)

    def test_set_tensor_address_refuses_an_unknown_name_and_arguments_of_the_wrong_type(self, engine, capfd):
        context = engine.create_execution_context()
        assert context.set_tensor_address("missing", 4096) is False
        assert_error_logged(capfd, "missing")
        assert context.set_tensor_address("target", np.uint64(4096)) is True
        assert context.get_tensor_address("target") == 4096
        with pytest.raises(TypeError, match="incompatible function arguments"):
            context.set_tensor_address("target", 4096.0)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            context.execute_async_v3(cp.cuda.Stream())


class TestUnloadableEngines:
    @pytest.mark.parametrize(
        "spoil, logged",
        [
            pytest.param(lambda plan: b"", "empty", id="empty"),
            pytest.param(lambda plan: b"\x00garbage" * 64, "Magic tag does not match", id="garbage"),
            pytest.param(lambda plan: plan[: len(plan) // 2], "incomplete", id="half"),
            pytest.param(lambda plan: plan[:-1], "incomplete", id="one byte short"),
            pytest.param(
                lambda plan: plan.replace(b"11.4.0.106", b"10.13.0.35", 1),
                "Current Version: 11.4.0.106, Serialized Engine Version: 10.13.0.35",
                marks=standin_only,
                id="another version",
            ),
            pytest.param(
                lambda plan: plan[:-1] + bytes([plan[-1] ^ 1]), "corrupted", marks=standin_only, id="model altered"
            ),
        ],
    )
    def test_deserialize_returns_none_and_logs_why(self, swapper_plan, capfd, spoil, logged):
        assert trt.Runtime(trt.Logger()).deserialize_cuda_engine(spoil(swapper_plan)) is None
        assert_error_logged(capfd, logged)


class TestParserAndBuilderFailures:
    def test_a_model_onnx_runtime_cannot_load_gives_parser_errors(self, capfd):
        logger = trt.Logger()
        parser = trt.OnnxParser(trt.Builder(logger).create_network(0), logger)
        assert parser.parse(b"not a model") is False
        assert parser.num_errors == 1
        error = parser.get_error(0)
        assert error.code() == trt.ErrorCode.MODEL_DESERIALIZE_FAILED
        assert isinstance(error.desc(), str) and str(error).endswith(error.desc())
        assert parser.get_error(1) is None
        assert errors_logged(capfd)
        parser.clear_errors()
        assert parser.num_errors == 0
        with pytest.raises(TypeError, match="incompatible function arguments"):
            parser.parse("a path is no buffer")

    def test_a_dynamic_input_without_a_profile_fails_the_build(self, capfd):
        assert build(models.swapper_model()) is None
        assert errors_logged(capfd)

    def test_a_profile_that_contradicts_a_fixed_dimension_fails_the_build(self, capfd):
        profile = dict(BATCH_RANGE, target=((1, 3, 64, 64), (4, 3, 64, 64), (16, 3, 64, 64)))
        assert build(models.swapper_model(), profile) is None
        assert_error_logged(capfd, "target")

    def test_set_shape_raises_on_inconsistent_shapes_and_leaves_the_profile_unusable(self, capfd):
        builder = trt.Builder(trt.Logger())
        profile = builder.create_optimization_profile()
        # The bindings raise RuntimeError here, whatever their docstring says.
        with pytest.raises(RuntimeError, match="Shape provided for max is inconsistent with other shapes."):
            profile.set_shape("target", (1, 3, 128, 128), (8, 3, 128, 128), (4, 3, 128, 128))
        assert profile.get_shape("target")[:2] == [[1, 3, 128, 128], [8, 3, 128, 128]]
        assert builder.create_builder_config().add_optimization_profile(profile) == -1
        assert errors_logged(capfd)


class RecordingMonitor(trt.IProgressMonitor):
    def __init__(self, answer=lambda: True) -> None:
        trt.IProgressMonitor.__init__(self)
        self.answer = answer
        self.calls = []

    def phase_start(self, phase_name, parent_phase, num_steps):
        self.calls.append(("start", phase_name, parent_phase, num_steps))

    def step_complete(self, phase_name, step):
        self.calls.append(("step", phase_name, step))
        return self.answer()

    def phase_finish(self, phase_name):
        self.calls.append(("finish", phase_name))


def _raise():
    raise ValueError("monitor broke")


class TestProgressMonitor:
    def test_the_build_reports_nested_phases_and_their_steps(self):
        monitor = RecordingMonitor()
        assert build(models.swapper_model(), BATCH_RANGE, monitor=monitor) is not None
        starts = [call for call in monitor.calls if call[0] == "start"]
        assert starts[0][2] is None and all(parent is not None for _, _, parent, _ in starts[1:])
        open_phases = []
        for call in monitor.calls:
            if call[0] == "start":
                open_phases.append(call)
            elif call[0] == "finish":
                assert open_phases.pop()[1] == call[1]
            else:
                phase = next(started for started in reversed(open_phases) if started[1] == call[1])
                assert 0 <= call[2] < phase[3]
        assert not open_phases
        assert any(call[0] == "step" for call in monitor.calls)

    @pytest.mark.parametrize(
        "answer",
        [
            pytest.param(lambda: False, id="False"),
            pytest.param(lambda: None, id="None"),
            pytest.param(_raise, id="raises"),
        ],
    )
    def test_a_step_that_does_not_answer_true_cancels_the_build(self, capfd, answer):
        assert build(models.swapper_model(), BATCH_RANGE, monitor=RecordingMonitor(answer)) is None
        if answer is _raise:
            assert "[ERROR] Exception caught in step_complete(): ValueError: monitor broke" in capfd.readouterr().err


class TestLogger:
    def test_messages_at_or_above_min_severity_go_to_file_descriptor_1(self, capfd):
        logger = trt.Logger(trt.Logger.WARNING)
        replaced_stdout = io.StringIO()
        with contextlib.redirect_stdout(replaced_stdout):
            print("first")
            logger.log(trt.Logger.ERROR, "boom")
            logger.log(trt.Logger.INFO, "quiet")
        assert replaced_stdout.getvalue() == "first\n"
        assert LOG_LINE.findall(capfd.readouterr().out) == [("E", "boom")]

    def test_min_severity_takes_only_severities(self):
        with pytest.raises(TypeError) as raised:
            trt.Logger(2)
        assert str(raised.value) == (
            "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
            "    1. tensorrt_bindings.tensorrt.Logger(min_severity: tensorrt_bindings.tensorrt.ILogger.Severity"
            " = <Severity.WARNING: 2>)\n\nInvoked with: 2"
        )
        logger = trt.Logger(min_severity=trt.Logger.ERROR)
        assert logger.min_severity == trt.ILogger.Severity.ERROR
        logger.min_severity = trt.Logger.VERBOSE
        assert logger.min_severity == trt.Logger.VERBOSE

    def test_a_subclass_must_call_the_base_init_when_it_overrides_init(self):
        class Forgetful(trt.ILogger):
            def __init__(self):
                pass

        class Inheriting(trt.ILogger):
            def log(self, severity, msg):
                pass

        with pytest.raises(TypeError) as raised:
            Forgetful()
        assert str(raised.value) == (
            "tensorrt_bindings.tensorrt.ILogger.__init__() must be called when overriding __init__"
        )
        assert isinstance(Inheriting(), trt.ILogger)


class TestValueSemantics:
    @pytest.mark.parametrize(
        "value, expected",
        [
            pytest.param(lambda: trt.Dims([1, 3, 640, 640]) == (1, 3, 640, 640), True, id="equals tuple"),
            pytest.param(lambda: trt.Dims([1, 3, 640, 640]) == [1, 3, 640, 640], True, id="equals list"),
            pytest.param(lambda: (1, 3, 640, 640) == trt.Dims([1, 3, 640, 640]), True, id="reflected"),
            pytest.param(lambda: trt.Dims([1, 3]) != (1, 3), False, id="not unequal"),
            pytest.param(lambda: trt.Dims([1, 3]) == (1, 3, 1), False, id="other length"),
            pytest.param(lambda: str(trt.Dims((1, -1, 3))), "(1, -1, 3)", id="str"),
            pytest.param(lambda: repr(trt.Dims([4])), "(4,)", id="one dim"),
            pytest.param(lambda: str(trt.Dims()), "()", id="empty"),
            pytest.param(lambda: trt.Dims(range(3))[1:3], (1, 2), id="slice gives tuple"),
            pytest.param(lambda: trt.Dims(np.array([5, 6]))[-1], 6, id="negative index"),
            pytest.param(lambda: len(trt.Dims([1] * 8)), 8, id="len"),
            pytest.param(lambda: list(trt.Dims([2**40])), [2**40], id="int64 entries"),
            pytest.param(lambda: trt.Dims.MAX_DIMS, 8, id="MAX_DIMS"),
            pytest.param(lambda: trt.Dims4(1, 3, 4, 5) == (1, 3, 4, 5), True, id="Dims4"),
            pytest.param(lambda: isinstance(trt.Dims2(2, 3), trt.Dims), True, id="Dims2"),
            pytest.param(lambda: trt.volume(trt.Dims([1, -1, 4])), -4, id="volume multiplies -1"),
            pytest.param(lambda: trt.volume(()), 1, id="volume of nothing"),
        ],
    )
    def test_dims_behave_like_tuples_of_ints(self, value, expected):
        result = value()
        assert result == expected and type(result) is type(expected)

    @pytest.mark.parametrize(
        "attempt, error, message",
        [
            pytest.param(
                lambda: trt.Dims([1, 2]) == trt.Dims([1, 2]),
                TypeError,
                "incompatible function arguments",
                id="Dims == Dims",
            ),
            pytest.param(
                lambda: trt.Dims([1, 2]) == np.array([1, 2]),
                TypeError,
                "incompatible function arguments",
                id="Dims == array",
            ),
            pytest.param(lambda: hash(trt.Dims([1, 2])), TypeError, "unhashable", id="hash"),
            pytest.param(lambda: {trt.Dims([1]): 0}, TypeError, "unhashable", id="dict key"),
            pytest.param(lambda: trt.Dims([1, 2])[2], IndexError, "Out of bounds", id="past the end"),
            pytest.param(lambda: trt.Dims([1, 2])[-3], IndexError, "Out of bounds", id="before the start"),
            pytest.param(lambda: trt.Dims(3), TypeError, "incompatible constructor arguments", id="an int"),
            pytest.param(lambda: trt.Dims([1.5]), TypeError, "incompatible constructor arguments", id="floats"),
            pytest.param(
                lambda: trt.Dims([1] * 9), ValueError, "Input length 9. Max expected length is 8", id="nine dims"
            ),
        ],
    )
    def test_dims_refuse_what_tensorrt_refuses(self, attempt, error, message):
        with pytest.raises(error, match=re.escape(message)):
            attempt()

    @pytest.mark.parametrize(
        "value, expected",
        [
            pytest.param(lambda: trt.Logger.WARNING == 2, False, id="severity is no int"),
            pytest.param(lambda: trt.Logger.WARNING < trt.Logger.INFO, True, id="severities ordered"),
            pytest.param(lambda: str(trt.Logger.WARNING), "Severity.WARNING", id="severity str"),
            pytest.param(lambda: int(trt.Logger.VERBOSE), 4, id="severity int"),
            pytest.param(lambda: trt.Logger.Severity is trt.ILogger.Severity, True, id="one Severity"),
            pytest.param(lambda: len({trt.Logger.WARNING, trt.ILogger.WARNING}), 1, id="severities hash"),
            pytest.param(lambda: trt.TensorIOMode.INPUT == 1, False, id="mode is no int"),
            pytest.param(lambda: str(trt.TensorIOMode.OUTPUT), "TensorIOMode.OUTPUT", id="mode str"),
            pytest.param(lambda: trt.float32 == trt.DataType.FLOAT, True, id="alias equal"),
            pytest.param(lambda: trt.float32 is trt.DataType.FLOAT, False, id="alias not same"),
            pytest.param(lambda: repr(trt.DataType(1)), "<DataType.HALF: 1>", id="DataType repr"),
            pytest.param(lambda: trt.DataType.INT4.itemsize, 0.5, id="itemsize"),
            pytest.param(
                lambda: hasattr(trt.NetworkDefinitionCreationFlag, "EXPLICIT_BATCH"), False, id="no EXPLICIT_BATCH"
            ),
            pytest.param(lambda: hasattr(trt.BuilderFlag, "FP16"), False, id="no FP16"),
            pytest.param(
                lambda: trt.Builder(trt.Logger()).create_builder_config().get_flag(trt.BuilderFlag.TF32),
                True,
                id="TF32 by default",
            ),
        ],
    )
    def test_enumerations_are_named_constants_not_ints(self, value, expected):
        assert value() == expected

    @pytest.mark.parametrize(
        "data_type, scalar_type",
        [
            (trt.float32, np.float32),
            (trt.DataType.HALF, np.float16),
            (trt.int8, np.int8),
            (trt.int32, np.int32),
            (trt.int64, np.int64),
            (trt.bool, np.bool_),
            (trt.uint8, np.uint8),
            (trt.DataType.BF16, None),
            (trt.fp8, None),
            (trt.int4, None),
            (trt.fp4, None),
            (trt.e8m0, None),
            (0, None),
        ],
        ids=repr,
    )
    def test_nptype_gives_numpy_scalar_types_or_raises(self, data_type, scalar_type):
        if scalar_type is None:
            with pytest.raises(TypeError, match="Could not resolve TensorRT datatype to an equivalent numpy datatype."):
                trt.nptype(data_type)
        else:
            assert trt.nptype(data_type) is scalar_type

    @standin_only
    def test_the_version_is_an_11_4_release(self):
        assert trt.__version__ == "11.4.0.106"


def _objects_with_context_managers(plan: bytes) -> dict:
    logger = trt.Logger()
    builder = trt.Builder(logger)
    network = builder.create_network(0)
    engine = trt.Runtime(logger).deserialize_cuda_engine(plan)
    return {
        "Logger": logger,
        "Builder": builder,
        "INetworkDefinition": network,
        "OnnxParser": trt.OnnxParser(network, logger),
        "IBuilderConfig": builder.create_builder_config(),
        "Runtime": trt.Runtime(logger),
        "ICudaEngine": engine,
        "IExecutionContext": engine.create_execution_context(),
        "IHostMemory": engine.serialize(),
    }


@pytest.mark.parametrize(
    "kind",
    [
        "Logger",
        "Builder",
        "INetworkDefinition",
        "OnnxParser",
        "IBuilderConfig",
        "Runtime",
        "ICudaEngine",
        "IExecutionContext",
        "IHostMemory",
    ],
)
def test_with_on_a_tensorrt_object_warns_that_it_is_deprecated(swapper_plan, kind):
    thing = _objects_with_context_managers(swapper_plan)[kind]
    with pytest.warns(DeprecationWarning, match=re.escape(DEPRECATED_WITH)):
        with thing as entered:
            assert entered is thing
