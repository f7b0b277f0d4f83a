"""The CuPy stand-in refuses what CuPy refuses and keeps CuPy's contracts on devices, streams and pointers.

These tests hold for real CuPy too, except where they read device memory from the host.
"""

import ctypes
import operator
import re
import threading

import cupy as cp
import numpy as np
import pytest

from gpu_libraries import use_standins_where_needed

IMPLICIT_CONVERSION = (
    "Implicit conversion to a NumPy array is not allowed. Please use `.get()` to construct a NumPy array explicitly."
)

standin_only = pytest.mark.skipif("cupy" not in use_standins_where_needed(), reason="reads device memory from the host")
two_devices = pytest.mark.skipif(cp.cuda.runtime.getDeviceCount() < 2, reason="needs two CUDA devices")


@pytest.fixture
def device():
    return cp.asarray(np.arange(6, dtype=np.float32).reshape(2, 3))


@pytest.fixture
def host():
    return np.ones(3, dtype=np.float32)


class TestNoImplicitHostArrays:
    @pytest.mark.filterwarnings("error")
    @pytest.mark.parametrize(
        "convert, refusal",
        [
            pytest.param(np.asarray, TypeError, id="asarray"),
            pytest.param(lambda a: np.array([a, a]), TypeError, id="list of device arrays"),
            # NumPy 2 first retries CuPy's __array__, which takes no copy keyword, and warns that it failed.
            pytest.param(np.array, DeprecationWarning, id="array"),
            pytest.param(lambda a: np.asarray(a, copy=True), DeprecationWarning, id="asarray copy"),
        ],
    )
    def test_numpy_refuses_to_convert_a_device_array(self, device, convert, refusal):
        with pytest.raises(refusal) as raised:
            convert(device)
        if refusal is TypeError:
            assert str(raised.value) == IMPLICIT_CONVERSION
        else:
            assert "__array__ implementation doesn't accept a copy keyword" in str(raised.value)

    def test_the_warning_numpy_gives_is_followed_by_the_refusal(self, device):
        with pytest.warns(DeprecationWarning), pytest.raises(TypeError, match="Implicit conversion"):
            np.array(device)

    @pytest.mark.parametrize(
        "host_first", [pytest.param(False, id="device op host"), pytest.param(True, id="host op device")]
    )
    @pytest.mark.parametrize(
        "op",
        [operator.add, operator.sub, operator.mul, operator.truediv, operator.eq, operator.lt, operator.ge],
        ids=lambda op: op.__name__,
    )
    def test_a_host_array_operand_is_refused_on_either_side(self, device, host, op, host_first):
        with pytest.raises(TypeError):
            op(host, device[0]) if host_first else op(device[0], host)

    def test_in_place_mixing_is_refused_and_leaves_both_arrays_as_they_were(self, device, host):
        with pytest.raises(TypeError):
            device[0] += host
        with pytest.raises(TypeError):
            host += device[0]
        np.testing.assert_array_equal(device.get(), np.arange(6).reshape(2, 3))
        np.testing.assert_array_equal(host, np.ones(3))

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda device, host: cp.concatenate([device[0], host]), id="concatenate"),
            pytest.param(lambda device, host: cp.floor(host), id="floor"),
            pytest.param(lambda device, host: cp.where(host > 0, device[0], 0), id="where"),
        ],
    )
    def test_device_functions_refuse_host_arrays(self, device, host, call):
        with pytest.raises(TypeError):
            call(device, host)

    @pytest.mark.parametrize(
        "value", [pytest.param(np.ones(3, np.float32), id="host array"), pytest.param([1.0, 2.0, 3.0], id="list")]
    )
    def test_assigning_host_data_to_a_slice_is_refused(self, device, value):
        with pytest.raises(ValueError, match="non-scalar numpy.ndarray cannot be used for fill"):
            device[0] = value
        device[0] = cp.asarray(value)
        np.testing.assert_array_equal(device.get()[0], [1, 1, 1] if isinstance(value, np.ndarray) else [1, 2, 3])

    def test_host_data_assigned_through_an_index_array_is_copied_over(self, device):
        device[cp.asarray([0, 1]), 0] = np.array([7.0, 8.0])
        np.testing.assert_array_equal(device.get()[:, 0], [7, 8])

    def test_copyto_takes_a_one_element_host_array_as_a_scalar_and_refuses_larger_ones(self, device):
        cp.copyto(device, np.array([5.0]))
        assert (device.get() == 5).all()
        with pytest.raises(ValueError, match="non-scalar numpy.ndarray cannot be used for copyto"):
            cp.copyto(device, np.ones((2, 3)))

    @pytest.mark.parametrize("scalar", [2, 0.5, np.float32(0.5)], ids=repr)
    def test_scalars_combine_with_device_arrays_on_either_side(self, device, scalar):
        for result in (device * scalar, scalar * device, device - scalar, scalar - device):
            assert isinstance(result, cp.ndarray)
            assert result.dtype == np.float32

    @pytest.mark.parametrize(
        "compute",
        [
            pytest.param(lambda a: a[0], id="row"),
            pytest.param(lambda a: a[0, 1], id="element"),
            pytest.param(lambda a: a.sum(), id="sum"),
            pytest.param(lambda a: a.max(), id="max"),
            pytest.param(lambda a: a.argmax(), id="argmax"),
            pytest.param(lambda a: a.mean(axis=0), id="mean"),
            pytest.param(lambda a: a > 1, id="comparison"),
            pytest.param(lambda a: np.floor(a), id="numpy ufunc"),
            pytest.param(lambda a: cp.where(a > 1)[0], id="where"),
            pytest.param(lambda a: cp.mgrid[0:2, 0:3], id="mgrid"),
            pytest.param(lambda a: cp.stack(a), id="stack"),
        ],
    )
    def test_results_stay_on_the_device(self, device, compute):
        assert isinstance(compute(device), cp.ndarray)


class TestTransfers:
    def test_asarray_copies_host_data(self):
        host = np.arange(3.0)
        device = cp.asarray(host)
        host[0] = 99
        assert device.get()[0] == 0

    def test_get_returns_a_copy(self, device):
        copy = device.get()
        copy[0, 0] = 99
        assert device.get()[0, 0] == 0

    @pytest.mark.parametrize(
        "convert, same_object",
        [
            pytest.param(lambda a: cp.asarray(a), True, id="asarray"),
            pytest.param(lambda a: cp.asarray(a, dtype=a.dtype), True, id="asarray same dtype"),
            pytest.param(lambda a: cp.asarray(a, dtype=cp.float64), False, id="asarray new dtype"),
            pytest.param(lambda a: cp.array(a), False, id="array"),
            pytest.param(lambda a: cp.array(a, copy=False), True, id="array no copy"),
            pytest.param(lambda a: cp.array(a, copy=None), True, id="array copy if needed"),
            pytest.param(lambda a: cp.asarray(a, copy=True), False, id="asarray copy"),
            pytest.param(lambda a: a.astype(cp.float32, copy=False), True, id="astype no copy"),
            pytest.param(lambda a: a.astype(cp.float64, copy=False), False, id="astype no copy new dtype"),
            pytest.param(lambda a: a.astype(cp.float32), False, id="astype"),
            pytest.param(lambda a: cp.ascontiguousarray(a), True, id="contiguous"),
            pytest.param(lambda a: a.reshape(6), False, id="reshape"),
        ],
    )
    def test_device_arrays_are_reused_only_where_cupy_reuses_them(self, device, convert, same_object):
        assert (convert(device) is device) is same_object

    @pytest.mark.parametrize(
        "convert",
        [
            pytest.param(lambda a: cp.array(a, dtype=cp.float64, copy=False), id="array new dtype"),
            pytest.param(lambda a: cp.asarray(a, cp.int64, copy=False), id="asarray new dtype"),
            pytest.param(lambda a: cp.asarray(a.T, order="C", copy=False), id="asarray other order"),
        ],
    )
    def test_copy_false_refuses_a_needed_copy(self, device, convert):
        with pytest.raises(ValueError, match="Unable to avoid copy while creating an array as requested."):
            convert(device)

    def test_copy_false_still_copies_host_data_to_the_device(self):
        host = np.arange(3.0)
        device = cp.asarray(host, copy=False)
        host[0] = 99
        assert device.get()[0] == 0

    @pytest.mark.parametrize(
        "reshape",
        [
            pytest.param(lambda a: a.reshape(6, copy=False), id="flat"),
            pytest.param(lambda a: a.reshape(2, 3, copy=False), id="other shape"),
        ],
    )
    def test_reshape_without_copy_refuses_a_strided_array(self, device, reshape):
        with pytest.raises(ValueError, match="Unable to avoid creating a copy while reshaping."):
            reshape(device.T)

    def test_reshape_with_copy_gives_new_data(self, device):
        copied = device.reshape(3, 2, copy=True)
        copied[0, 0] = 99
        assert device.get()[0, 0] == 0

    def test_a_list_of_device_arrays_of_different_dtypes_is_promoted(self):
        joined = cp.array([cp.zeros(2, cp.int32), cp.ones(2, cp.float32)])
        assert joined.dtype == np.float64
        np.testing.assert_array_equal(joined.get(), [[0, 0], [1, 1]])

    @pytest.mark.parametrize("order", ["F", "A"])
    def test_get_gives_the_order_asked_for(self, device, order):
        host = device.T.get(order=order)
        assert host.flags.f_contiguous
        np.testing.assert_array_equal(host, device.get().T)

    def test_get_writes_into_a_host_array_of_the_same_dtype_and_shape(self, device):
        out = np.zeros((2, 3), np.float32)
        assert device.get(out=out) is out
        np.testing.assert_array_equal(out, np.arange(6).reshape(2, 3))
        with pytest.raises(TypeError, match="float64 array cannot be obtained from float32 array"):
            device.get(out=np.zeros((2, 3)))
        with pytest.raises(ValueError, match="Shape mismatch"):
            cp.asnumpy(device, out=np.zeros(6, np.float32))

    def test_one_element_arrays_give_python_scalars_and_larger_ones_no_truth_value(self):
        assert float(cp.asarray(2.5)) == 2.5
        assert int(cp.asarray(3)) == 3
        assert bool(cp.asarray([True])) is True
        with pytest.raises(ValueError, match="more than one element"):
            bool(cp.asarray([1, 2]))


class TestRepeat:
    """CuPy 14.1 and later: counts may be an int, a sequence or a device array, never a host array."""

    @pytest.mark.parametrize(
        "repeats, axis",
        [
            pytest.param(2, None, id="int flat"),
            pytest.param(2, 1, id="int along axis"),
            pytest.param([1, 0, 3], 1, id="list per element"),
            pytest.param([2], 0, id="list of one"),
            pytest.param(lambda: cp.asarray([2, 1]), 0, id="device per element"),
            pytest.param(lambda: cp.asarray([3]), None, id="device of one"),
        ],
    )
    def test_repeat_repeats_as_numpy_does(self, device, repeats, axis):
        counts = repeats() if callable(repeats) else repeats
        expected_counts = counts.get() if isinstance(counts, cp.ndarray) else counts
        np.testing.assert_array_equal(
            cp.repeat(device, counts, axis).get(), np.repeat(device.get(), expected_counts, axis)
        )

    @pytest.mark.parametrize(
        "repeats, axis, error, message",
        [
            pytest.param(np.array([2, 2]), 0, TypeError, "'repeats' does not accept numpy.ndarray", id="host array"),
            pytest.param(-1, None, ValueError, "'repeats' should not be negative: -1", id="negative"),
            pytest.param(
                [1, 2], 1, ValueError, "'repeats' and 'axis' of 'a' should be same length: 3 != 2", id="wrong length"
            ),
            pytest.param(
                [1, -1], 0, ValueError, "all elements of 'repeats' should not be negative", id="negative element"
            ),
            pytest.param(1.5, None, ValueError, "'repeats' should be int or sequence: 1.5", id="float"),
        ],
    )
    def test_repeat_refuses_what_cupy_refuses(self, device, repeats, axis, error, message):
        with pytest.raises(error, match=re.escape(message)):
            cp.repeat(device, repeats, axis)


class TestScatterAdd:
    """cupy.add.at: numpy.add.at on the device, for the element types CUDA adds atomically."""

    def test_an_index_given_twice_adds_twice_and_values_take_the_arrays_type(self):
        sums = cp.zeros((4, 2), dtype=cp.float32)
        cp.add.at(sums, cp.asarray([0, 2, 0]), cp.asarray(np.arange(6, dtype=np.float64).reshape(3, 2)))
        np.testing.assert_array_equal(sums.get(), [[4, 6], [0, 0], [2, 3], [0, 0]])
        assert sums.dtype == np.float32

    def test_it_refuses_an_element_type_without_atomic_adds(self):
        with pytest.raises(TypeError, match="cupy.add.at only supports int32, int64, float16, float32, float64"):
            cp.add.at(cp.zeros(3, dtype=cp.uint8), cp.asarray([0]), 1)

    def test_add_itself_adds_element_by_element(self, device):
        np.testing.assert_array_equal(cp.add(device, device).get(), 2 * device.get())
        assert repr(cp.add) == "<ufunc 'cupy_add'>"


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param([2, 0, 2], id="repeated"),
        pytest.param([-1], id="from the end"),
        pytest.param([[0, 1], [1, 0]], id="two-dimensional"),
        pytest.param([], id="none"),
    ],
)
def test_rows_taken_by_an_index_array_are_numpys(rows):
    table = np.arange(12, dtype=np.float32).reshape(4, 3)
    index = np.asarray(rows, dtype=np.int64)
    np.testing.assert_array_equal(cp.asarray(table)[cp.asarray(index)].get(), table[index])


class TestDevices:
    @pytest.mark.parametrize("ordinal", ["1", np.int64(1)], ids=repr)
    def test_device_stores_the_ordinal_as_an_int(self, ordinal):
        assert type(cp.cuda.Device(ordinal).id) is int

    def test_an_invalid_ordinal_fails_on_entry_and_leaves_the_current_device(self):
        before = cp.cuda.runtime.getDevice()
        missing = cp.cuda.Device(cp.cuda.runtime.getDeviceCount())
        with pytest.raises(cp.cuda.runtime.CUDARuntimeError) as raised:
            with missing:
                pass
        assert isinstance(raised.value, RuntimeError)
        assert cp.cuda.runtime.getDevice() == before

    def test_devices_equal_devices_of_the_same_ordinal_only_and_are_not_hashable(self):
        assert cp.cuda.Device(0) == cp.cuda.Device(0)
        assert cp.cuda.Device(0) != cp.cuda.Device(1)
        assert cp.cuda.Device(0) != 0
        assert cp.cuda.Device(0) < cp.cuda.Device(1)
        with pytest.raises(TypeError, match="unhashable"):
            {cp.cuda.Device(0)}

    def test_use_makes_the_device_current_and_returns_it(self):
        device = cp.cuda.Device(0)
        assert device.use() is device
        assert cp.cuda.runtime.getDevice() == 0

    @two_devices
    def test_a_device_entered_in_two_threads_restores_each_threads_own_device(self):
        shared = cp.cuda.Device(0)
        entered, left = threading.Event(), threading.Event()
        seen_after = []

        def other_thread():
            cp.cuda.runtime.setDevice(1)
            with shared:
                entered.set()
                left.wait()
            seen_after.append(cp.cuda.runtime.getDevice())

        thread = threading.Thread(target=other_thread, daemon=True)
        try:
            with shared:
                thread.start()
                entered.wait(timeout=10)
            seen_here = cp.cuda.runtime.getDevice()
        finally:
            left.set()
            thread.join(timeout=10)
            cp.cuda.runtime.setDevice(0)
        assert (seen_here, seen_after) == (0, [1])

    @two_devices
    def test_leaving_a_device_makes_the_previous_one_current_again(self):
        with cp.cuda.Device(1):
            with pytest.raises(KeyError):
                with cp.cuda.Device(0):
                    assert cp.cuda.Device().id == 0
                    raise KeyError
            assert cp.cuda.runtime.getDevice() == 1
        assert cp.cuda.runtime.getDevice() == 0

    @two_devices
    def test_arrays_remember_the_device_they_were_made_on(self):
        with cp.cuda.Device(1):
            made_on_1 = cp.zeros(3)
        assert made_on_1.device == cp.cuda.Device(1)
        assert made_on_1[1:].device.id == 1
        assert cp.zeros(3).device.id == 0


class TestStreams:
    def test_a_new_stream_has_its_own_nonzero_handle_and_the_null_stream_zero(self):
        first, second = cp.cuda.Stream(), cp.cuda.Stream()
        assert isinstance(first.ptr, int) and first.ptr != 0
        assert first.ptr != second.ptr
        assert cp.cuda.Stream.null.ptr == 0

    def test_a_stream_is_current_inside_its_block(self):
        before = cp.cuda.get_current_stream()
        outer, inner = cp.cuda.Stream(), cp.cuda.Stream()
        with outer:
            with inner:
                assert cp.cuda.get_current_stream() is inner
            assert cp.cuda.get_current_stream() is outer
            outer.synchronize()
        assert cp.cuda.get_current_stream() is before


class TestDataPointer:
    def test_data_ptr_is_an_int_that_moves_with_views(self, device):
        ptr = device.data.ptr
        assert type(ptr) is int
        assert device[1].data.ptr == ptr + device.strides[0]
        assert device[:, 2:].data.ptr == ptr + 2 * device.dtype.itemsize
        assert device[1, 2].data.ptr == ptr + device.strides[0] + 2 * device.dtype.itemsize

    @standin_only
    def test_data_ptr_addresses_the_array_data_for_reading_and_writing(self, device):
        row = device[1]
        at_row = (ctypes.c_float * 3).from_address(row.data.ptr)
        assert list(at_row) == [3.0, 4.0, 5.0]
        at_row[0] = -1.0
        assert device.get()[1, 0] == -1.0


def normalised(xp):
    return lambda levels, offset, factor: (levels.astype(xp.float32) - offset) * factor


def pixels(xp):
    return lambda values: xp.rint(xp.clip(values, 0.0, 1.0).astype(xp.float32) * 255).astype(xp.uint8)


def corners(xp):
    return lambda points, signs, distances: points + signs * distances


def products(xp):
    return lambda first, first_weights, second, second_weights: (first * first_weights, second * second_weights)


def doubled(xp):
    return lambda values: values * 2.0


class TestFusion:
    """``cupy.fuse``: one kernel of the body's element-wise operations, with NumPy's results."""

    @staticmethod
    def host_arrays(seed=0):
        rng = np.random.default_rng(seed)
        return {
            "image": rng.integers(0, 256, (2, 5, 4, 3), dtype=np.uint8),
            "values": rng.uniform(-0.2, 1.2, (2, 5, 4, 3)),
            "points": rng.uniform(0, 640, (7, 1, 2)).astype(np.float32),
            "signs": np.array([[-1], [1]], dtype=np.int8),
            "distances": rng.uniform(-50, 50, (7, 2, 2)).astype(np.float32),
            "weights": rng.random(3, dtype=np.float32),
        }

    CASES = {
        "normalised transposed image": (
            normalised,
            lambda a: (a["image"].transpose(0, 3, 1, 2)[:, ::-1], 127.5, 1 / 128),
        ),
        "float64 values to pixels": (pixels, lambda a: (a["values"],)),
        "broadcast corners": (corners, lambda a: (a["points"], a["signs"], a["distances"])),
        "two results": (products, lambda a: (a["image"], a["weights"], a["image"][:, ::-1], a["weights"])),
        "uint8 times a float is float16": (doubled, lambda a: (a["image"],)),
    }

    @pytest.mark.parametrize("body, arguments", CASES.values(), ids=CASES.keys())
    def test_results_are_numpys_in_new_dense_arrays(self, body, arguments):
        host_arrays = self.host_arrays()
        # The same views of the same arrays on either side.
        host = arguments(host_arrays)
        device = arguments({name: cp.asarray(array) for name, array in host_arrays.items()})
        expected = body(np)(*host)
        got = cp.fuse(body(cp))(*device)
        for result, values in zip(*(r if isinstance(r, tuple) else (r,) for r in (got, expected))):
            assert isinstance(result, cp.ndarray) and result.dtype == values.dtype
            assert result.strides == np.ascontiguousarray(values).strides
            np.testing.assert_array_equal(result.get(), values)

    @pytest.mark.parametrize(
        "decorate, name",
        [
            pytest.param(cp.fuse, "scaled", id="bare"),
            pytest.param(cp.fuse(), "scaled", id="called"),
            pytest.param(cp.fuse(kernel_name="tripled"), "tripled", id="kernel name"),
        ],
    )
    def test_every_decorator_form_gives_a_fused_function(self, device, decorate, name):
        def scaled(x, factor):
            return x * factor

        fused = decorate(scaled)
        assert (fused.__name__, fused.name) == ("scaled", name)
        np.testing.assert_array_equal(fused(device, 3).get(), device.get() * 3)

    def test_the_body_may_update_its_arguments_in_place(self, device):
        @cp.fuse()
        def accumulate(total, step):
            total += step

        before = device.get()
        assert accumulate(device, 2.5) is None
        np.testing.assert_array_equal(device.get(), before + 2.5)

    def test_without_a_device_array_the_function_is_called_as_it_is(self):
        fused = cp.fuse(doubled(np))
        result = fused(np.arange(3))
        assert type(result) is np.ndarray
        np.testing.assert_array_equal(result, [0.0, 2.0, 4.0])

    @pytest.mark.parametrize(
        "body, error",
        [
            pytest.param(lambda x: x * x.shape[0], NotImplementedError, id="shape"),
            pytest.param(lambda x: x.reshape(-1), AttributeError, id="reshape"),
            pytest.param(lambda x: x.T, AttributeError, id="transpose"),
            pytest.param(lambda x: x * len(x), TypeError, id="len"),
            pytest.param(lambda x: x[1:], NotImplementedError, id="partial slice"),
            pytest.param(lambda x: x[[0, 1]], IndexError, id="index list"),
            pytest.param(lambda x: x if x else -x, TypeError, id="truth test"),
            pytest.param(lambda x: x * float(x), TypeError, id="python scalar"),
            pytest.param(lambda x: cp.concatenate([x, x]), TypeError, id="join"),
            pytest.param(lambda x: x + CAPTURED, TypeError, id="array from outside"),
            pytest.param(lambda x: [x], ValueError, id="list result"),
            pytest.param(lambda x: x.__setitem__(0, 1.0), ValueError, id="assignment to a part"),
            # Operators CuPy's traced arrays lack; cp.absolute(x) and cp.power(2, x) fuse.
            pytest.param(lambda x: abs(x), TypeError, id="abs"),
            pytest.param(lambda x: +x, TypeError, id="unary plus"),
            pytest.param(lambda x: 2**x, TypeError, id="scalar to the power of an array"),
        ],
    )
    def test_the_body_may_hold_only_what_one_element_wise_kernel_can(self, device, body, error):
        with pytest.raises(error):
            cp.fuse(body)(device)

    def test_arguments_are_device_arrays_scalars_and_none(self, device):
        with pytest.raises(TypeError, match="Invalid argument type for 'scaled'"):
            cp.fuse(kernel_name="scaled")(lambda x, y: x * y)(device, [1, 2, 3])

    @standin_only
    def test_a_call_is_one_operation_with_a_new_buffer_per_result(self, device):
        from cupy._device_work import counting

        inner = cp.fuse(kernel_name="inner")(lambda x: x * 2)
        outer = cp.fuse(kernel_name="outer")(lambda x, y: (inner(x) + y, x - y))

        @cp.fuse()
        def accumulate(total):
            total += 1.0

        with counting() as work:
            outer(device, 1.0)
        with counting() as in_place:
            accumulate(device)
        assert (work.operations, work.allocations, dict(work.operation_names)) == (1, 2, {"outer": 1})
        assert (in_place.operations, in_place.allocations) == (1, 0)


CAPTURED = cp.zeros(3, cp.float32)
