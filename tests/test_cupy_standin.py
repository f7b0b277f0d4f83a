"""The CuPy stand-in refuses what CuPy refuses and keeps CuPy's contracts on devices, streams and pointers.

These tests hold for real CuPy too, except where they read device memory from the host.
"""

import ctypes
import operator

import cupy as cp
import numpy as np
import pytest

from gpu_libraries import use_standins_where_needed

IMPLICIT_CONVERSION = (
    "Implicit conversion to a NumPy array is not allowed. "
    "Please use `.get()` to construct a NumPy array explicitly."
)

standin_only = pytest.mark.skipif(
    "cupy" not in use_standins_where_needed(), reason="reads device memory from the host"
)
two_devices = pytest.mark.skipif(cp.cuda.runtime.getDeviceCount() < 2, reason="needs two CUDA devices")


@pytest.fixture
def device():
    return cp.asarray(np.arange(6, dtype=np.float32).reshape(2, 3))


@pytest.fixture
def host():
    return np.ones(3, dtype=np.float32)


class TestNoImplicitHostArrays:
    @pytest.mark.parametrize(
        "convert",
        [np.asarray, np.array, lambda a: np.array([a, a])],
        ids=["asarray", "array", "list of device arrays"],
    )
    def test_numpy_refuses_to_convert_a_device_array(self, device, convert):
        with pytest.raises(TypeError) as raised:
            convert(device)
        assert str(raised.value) == IMPLICIT_CONVERSION

    @pytest.mark.parametrize("host_first", [False, True], ids=["device op host", "host op device"])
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
            lambda device, host: cp.concatenate([device[0], host]),
            lambda device, host: cp.floor(host),
            lambda device, host: cp.where(host > 0, device[0], 0),
        ],
        ids=["concatenate", "floor", "where"],
    )
    def test_device_functions_refuse_host_arrays(self, device, host, call):
        with pytest.raises(TypeError):
            call(device, host)

    def test_assigning_a_host_array_to_a_slice_is_refused(self, device, host):
        with pytest.raises(ValueError, match="non-scalar numpy.ndarray cannot be used for fill"):
            device[0] = host
        device[0] = cp.asarray(host)
        np.testing.assert_array_equal(device.get()[0], host)

    @pytest.mark.parametrize("scalar", [2, 0.5, np.float32(0.5)], ids=repr)
    def test_scalars_combine_with_device_arrays_on_either_side(self, device, scalar):
        for result in (device * scalar, scalar * device, device - scalar, scalar - device):
            assert isinstance(result, cp.ndarray)
            assert result.dtype == np.float32

    @pytest.mark.parametrize(
        "compute",
        [
            lambda a: a[0],
            lambda a: a[0, 1],
            lambda a: a.sum(),
            lambda a: a.max(),
            lambda a: a.argmax(),
            lambda a: a.mean(axis=0),
            lambda a: a > 1,
            lambda a: np.floor(a),
            lambda a: cp.where(a > 1)[0],
            lambda a: cp.mgrid[0:2, 0:3],
            lambda a: cp.stack(a),
        ],
        ids=["row", "element", "sum", "max", "argmax", "mean", "comparison", "numpy ufunc", "where", "mgrid", "stack"],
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
            (lambda a: cp.asarray(a), True),
            (lambda a: cp.asarray(a, dtype=a.dtype), True),
            (lambda a: cp.asarray(a, dtype=cp.float64), False),
            (lambda a: cp.array(a), False),
            (lambda a: a.astype(cp.float32, copy=False), True),
            (lambda a: a.astype(cp.float32), False),
            (lambda a: cp.ascontiguousarray(a), True),
        ],
        ids=["asarray", "asarray same dtype", "asarray new dtype", "array", "astype no copy", "astype", "contiguous"],
    )
    def test_device_arrays_are_reused_only_where_cupy_reuses_them(self, device, convert, same_object):
        assert (convert(device) is device) is same_object

    def test_one_element_arrays_give_python_scalars_and_larger_ones_no_truth_value(self):
        assert float(cp.asarray(2.5)) == 2.5
        assert int(cp.asarray(3)) == 3
        assert bool(cp.asarray([True])) is True
        with pytest.raises(ValueError, match="more than one element"):
            bool(cp.asarray([1, 2]))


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
