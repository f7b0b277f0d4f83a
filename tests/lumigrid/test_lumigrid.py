"""lumigrid: device images to normalised, resized NCHW batches and back, and host copies."""

import cupy as cp
import numpy as np
import pytest

import lumigrid as px


def device_image(pixels, dtype=np.uint8):
    return cp.asarray(np.asarray(pixels, dtype=dtype))


def filled_image(value, dtype=np.uint8, height=2, width=2):
    return device_image(np.full((height, width, 3), value), dtype)


def random_images(count, height, width, seed=0):
    rng = np.random.default_rng(seed)
    return [device_image(rng.integers(0, 256, (height, width, 3))) for _ in range(count)]


class TestNormalisation:
    @pytest.mark.parametrize(
        "pixel, dtype, mean, scalefactor, expected",
        [
            pytest.param(51, np.uint8, 0.5, 2.0, -0.6, id="uint8"),
            pytest.param(255, np.uint8, 0.5, 255 / 128, 0.99609375, id="uint8 detector defaults"),
            pytest.param(0, np.uint8, 0.0, 1.0, 0.0, id="uint8 black"),
            pytest.param(0.2, np.float32, 0.5, 2.0, -0.6, id="float32"),
            pytest.param(0.75, np.float64, 0.0, 1.0, 0.75, id="float64"),
        ],
    )
    def test_pixels_become_scaled_offsets_from_the_mean(self, pixel, dtype, mean, scalefactor, expected):
        batch = px.images_to_batch(filled_image(pixel, dtype), scalefactor=scalefactor, mean=mean)
        assert isinstance(batch, cp.ndarray)
        assert batch.dtype == np.float32
        assert batch.shape == (1, 3, 2, 2)
        np.testing.assert_allclose(px.to_numpy(batch), expected, rtol=1e-6, atol=1e-6)

    @pytest.mark.parametrize(
        "swap_rb, expected",
        [pytest.param(False, [10, 20, 30], id="bgr"), pytest.param(True, [30, 20, 10], id="swapped")],
    )
    def test_channels_keep_their_order_unless_red_and_blue_are_swapped(self, swap_rb, expected):
        image = device_image([[[10, 20, 30]]])
        batch = px.images_to_batch(image, scalefactor=255.0, swap_rb=swap_rb)
        np.testing.assert_allclose(px.to_numpy(batch)[0, :, 0, 0], expected, rtol=1e-6)

    def test_chw_images_give_the_batch_their_hwc_form_gives(self):
        (image,) = random_images(1, 5, 7)
        from_hwc = px.images_to_batch(image, size=(4, 3), mean=0.5, swap_rb=True)
        from_chw = px.images_to_batch(image.transpose(2, 0, 1), size=(4, 3), mean=0.5, swap_rb=True, layout="CHW")
        np.testing.assert_array_equal(px.to_numpy(from_chw), px.to_numpy(from_hwc))


class TestResize:
    # Each channel holds the same 2x2 picture, offset by 10 per channel so that a mix-up shows.
    PICTURE = np.array([[0, 100], [200, 40]])
    # Half-pixel centres: the four target columns sample the source at 0 (clamped), 0.25, 0.75 and 1
    # (clamped), and the rows alike.
    ENLARGED = np.array(
        [
            [0, 25, 75, 100],
            [50, 58.75, 76.25, 85],
            [150, 126.25, 78.75, 55],
            [200, 160, 80, 40],
        ]
    )

    def test_enlarging_interpolates_between_pixel_centres(self):
        image = device_image(np.stack([self.PICTURE + 10 * c for c in range(3)], axis=-1))
        batch = px.to_numpy(px.images_to_batch(image, scalefactor=255.0, size=(4, 4)))
        for channel in range(3):
            np.testing.assert_allclose(batch[0, channel], self.ENLARGED + 10 * channel, atol=1e-4)

    def test_reducing_samples_between_two_pixels_without_averaging_the_rest(self):
        row = np.array([0, 40, 80, 100, 0, 0, 0, 0])
        image = device_image(np.repeat(row[None, :, None], 3, axis=2))
        batch = px.to_numpy(px.images_to_batch(image, scalefactor=255.0, size=(2, 1)))
        # Samples at 1.5 and 5.5: the average of pixels 1 and 2, and of 5 and 6.
        np.testing.assert_allclose(batch[0, 0, 0], [60, 0], atol=1e-4)

    @pytest.mark.parametrize(
        "size, shape", [pytest.param((6, 3), (1, 3, 3, 6), id="wider"), pytest.param((2, 5), (1, 3, 5, 2), id="taller")]
    )
    def test_size_is_width_then_height(self, size, shape):
        (image,) = random_images(1, 2, 4)
        assert px.images_to_batch(image, size=size).shape == shape

    def test_the_image_size_itself_leaves_pixels_unchanged(self):
        (image,) = random_images(1, 3, 5)
        unresized = px.images_to_batch(image, mean=0.5)
        same_size = px.images_to_batch(image, mean=0.5, size=(5, 3))
        np.testing.assert_array_equal(px.to_numpy(same_size), px.to_numpy(unresized))


class TestBatchOfMany:
    def test_images_keep_their_order_in_the_batch(self):
        batch = px.images_to_batch([filled_image(value) for value in (10, 20, 30)], scalefactor=255.0)
        np.testing.assert_allclose(px.to_numpy(batch).mean(axis=(1, 2, 3)), [10, 20, 30], rtol=1e-6)

    def test_images_of_different_sizes_share_a_batch_once_resized(self):
        images = [filled_image(0, height=2, width=3), filled_image(0, height=4, width=4)]
        assert px.images_to_batch(images, size=(5, 6)).shape == (2, 3, 6, 5)
        with pytest.raises(ValueError, match="different sizes"):
            px.images_to_batch(images)

    def test_an_empty_list_gives_an_empty_batch_of_the_size_asked_for(self):
        batch = px.images_to_batch([], size=(5, 4))
        assert batch.shape == (0, 3, 4, 5)
        assert batch.dtype == np.float32
        with pytest.raises(ValueError, match="empty list"):
            px.images_to_batch([])


class TestBackToImages:
    @pytest.mark.parametrize(
        "forth, back",
        [
            pytest.param(dict(), dict(), id="plain"),
            pytest.param(dict(swap_rb=True), dict(swap_rb=True), id="swapped both ways"),
            pytest.param(dict(), dict(layout="NHWC"), id="nhwc"),
        ],
    )
    def test_images_survive_the_round_trip_through_a_batch(self, forth, back):
        images = random_images(2, 5, 7)
        batch = px.images_to_batch(images, **forth)
        if back.get("layout") == "NHWC":
            batch = batch.transpose(0, 2, 3, 1)
        restored = px.batch_to_images(batch, **back)
        assert isinstance(restored, list) and len(restored) == 2
        for original, image in zip(images, restored):
            assert isinstance(image, cp.ndarray) and image.dtype == np.uint8
            np.testing.assert_array_equal(px.to_numpy(image), px.to_numpy(original))

    def test_values_are_clipped_scaled_and_rounded_to_the_nearest_level(self):
        row = np.array([-0.5, 0.0, 100.4 / 255, 100.6 / 255, 1.0, 1.7], dtype=np.float32)
        batch = cp.asarray(np.broadcast_to(row, (1, 3, 1, 6)).copy())
        (image,) = px.batch_to_images(batch)
        assert image.shape == (1, 6, 3)
        np.testing.assert_array_equal(px.to_numpy(image)[0, :, 0], [0, 0, 100, 101, 255, 255])

    @pytest.mark.parametrize(
        "swap_rb, expected",
        [pytest.param(False, [51, 102, 153], id="kept"), pytest.param(True, [153, 102, 51], id="swapped")],
    )
    def test_channels_of_the_batch_become_the_pixel_channels(self, swap_rb, expected):
        batch = cp.asarray(np.array([0.2, 0.4, 0.6], dtype=np.float32).reshape(1, 3, 1, 1))
        (image,) = px.batch_to_images(batch, swap_rb=swap_rb)
        np.testing.assert_array_equal(px.to_numpy(image)[0, 0], expected)


def three_step_batch(images, scalefactor=1.0, size=None, mean=0.0, swap_rb=False, layout="HWC", in_levels=False):
    """The batch as its formulas give it one step at a time, on the host: each image as float32 planes,
    resized (both axes, taps in float64), red and blue swapped, divided by 255 when uint8, then the
    mean subtracted and the result scaled. ``in_levels``: a uint8 image's levels less 255 times the
    mean, times the scale factor over 255, each step rounded to float32 as the batch's passes round."""
    planes = []
    for image in images:
        host = px.to_numpy(image)
        host = (host if layout == "CHW" else host.transpose(2, 0, 1)).astype(np.float32)
        if size is not None and host.shape[1:] != (size[1], size[0]):
            host = three_step_resize(host, size[1], size[0])
        host = host[::-1] if swap_rb else host
        if image.dtype == np.uint8 and in_levels:
            planes.append((host - 255 * mean) * (scalefactor / 255))
            continue
        host = host / 255 if image.dtype == np.uint8 else host
        planes.append((host - mean) * scalefactor)
    return np.stack(planes)


def three_step_resize(planes, height, width):
    def taps(source_length, target_length):
        positions = (np.arange(target_length, dtype=np.float64) + 0.5) * (source_length / target_length) - 0.5
        positions = np.clip(positions, 0, source_length - 1)
        first = np.floor(positions)
        weights = (positions - first).astype(np.float32)
        first = first.astype(np.int64)
        return first, np.clip(first + 1, 0, source_length - 1), weights

    top, bottom, down = taps(planes.shape[1], height)
    left, right, across = taps(planes.shape[2], width)
    rows = planes[:, top, :] * (1 - down)[:, None] + planes[:, bottom, :] * down[:, None]
    return rows[:, :, left] * (1 - across) + rows[:, :, right] * across


def three_step_images(batch, swap_rb=False, layout="NCHW"):
    """The images as their formulas give them one step at a time, on the host."""
    images = batch if layout == "NHWC" else batch.transpose(0, 2, 3, 1)
    images = images[..., ::-1] if swap_rb else images
    values = np.clip(images.astype(np.float32), 0.0, 1.0)
    return list(np.ascontiguousarray(np.rint(values * 255).astype(np.uint8)))


def random_pixels(rng, dtype, shape):
    if dtype == np.uint8:
        return device_image(rng.integers(0, 256, shape), dtype)
    return device_image(rng.random(shape), dtype)


class TestAgainstTheStepByStepFormulas:
    """The batch passes are fused, done in place and shared by all images; the values stay those of
    the formulas applied one step at a time."""

    NORMALISATIONS = {
        "detector": dict(mean=0.5, scalefactor=255 / 128),
        "swapper": dict(mean=0.0, scalefactor=1.0),
        "uneven": dict(mean=0.3, scalefactor=1.7),
        "levels": dict(mean=0.0, scalefactor=255.0),
        "negative": dict(mean=-0.25, scalefactor=-3.0),
    }
    SHAPES = {
        "kept": ((6, 7), None),
        "enlarged": ((5, 4), (9, 11)),
        "reduced": ((23, 17), (6, 5)),
        "wider only": ((6, 7), (12, 6)),
        "taller only": ((6, 7), (7, 3)),
    }

    @pytest.mark.parametrize("normalisation", NORMALISATIONS, ids=str)
    @pytest.mark.parametrize("shape", SHAPES, ids=str)
    @pytest.mark.parametrize("dtype", [np.uint8, np.float32, np.float64, np.float16], ids=lambda d: d.__name__)
    @pytest.mark.parametrize(
        "count, layout, swap_rb",
        [
            pytest.param(1, "HWC", False, id="one hwc"),
            pytest.param(3, "HWC", True, id="three hwc swapped"),
            pytest.param(2, "CHW", True, id="two chw swapped"),
        ],
    )
    def test_images_to_batch(self, normalisation, shape, dtype, count, layout, swap_rb):
        (height, width), size = self.SHAPES[shape]
        rng = np.random.default_rng(count * 7 + height)
        hwc = (height, width, 3) if layout == "HWC" else (3, height, width)
        images = [random_pixels(rng, dtype, hwc) for _ in range(count)]
        options = dict(size=size, swap_rb=swap_rb, layout=layout, **self.NORMALISATIONS[normalisation])
        batch = px.images_to_batch(images, **options)
        expected = three_step_batch(images, **options)
        assert batch.dtype == np.float32 and batch.shape == expected.shape
        if dtype == np.uint8:
            # Within float32 rounding of the formula's terms, pixel / 255 and the mean, once scaled.
            terms = abs(options["scalefactor"]) * (1 + abs(options["mean"]))
            np.testing.assert_allclose(px.to_numpy(batch), expected, rtol=1e-6, atol=1e-6 * terms)
            # And exactly the passes that keep the levels until the last step.
            np.testing.assert_array_equal(px.to_numpy(batch), three_step_batch(images, in_levels=True, **options))
        else:
            np.testing.assert_array_equal(px.to_numpy(batch), expected)

    @pytest.mark.parametrize("size", [pytest.param(None, id="kept"), pytest.param((4, 6), id="resized")])
    def test_images_of_mixed_dtypes_are_normalised_each_by_its_own(self, size):
        rng = np.random.default_rng(5)
        images = [random_pixels(rng, dtype, (3, 4, 3)) for dtype in (np.uint8, np.float32, np.uint8, np.float64)]
        options = dict(size=size, swap_rb=True, **self.NORMALISATIONS["detector"])
        expected = three_step_batch(images, **options)
        np.testing.assert_allclose(px.to_numpy(px.images_to_batch(images, **options)), expected, atol=3e-6)

    def test_images_of_different_sizes_are_each_resized_to_the_size_given(self):
        rng = np.random.default_rng(6)
        images = [random_pixels(rng, np.float32, shape) for shape in ((3, 4, 3), (9, 2, 3), (5, 5, 3))]
        options = dict(size=(5, 5), mean=0.5, scalefactor=2.0)
        np.testing.assert_array_equal(
            px.to_numpy(px.images_to_batch(images, **options)), three_step_batch(images, **options)
        )

    def test_the_detector_normalisation_is_exact_at_every_level(self):
        levels = np.arange(256).reshape(16, 16, 1).repeat(3, axis=2)
        batch = px.images_to_batch(device_image(levels), **self.NORMALISATIONS["detector"])
        exact = (levels.transpose(2, 0, 1) - 127.5) / 128
        np.testing.assert_array_equal(px.to_numpy(batch)[0], exact.astype(np.float32))

    def test_the_batch_is_a_new_array_even_when_the_formula_changes_nothing(self):
        image = random_pixels(np.random.default_rng(8), np.float32, (3, 4, 3))
        before = px.to_numpy(image)
        batch = px.images_to_batch(image, layout="CHW")
        batch += 1
        np.testing.assert_array_equal(px.to_numpy(image), before)

    @pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16], ids=lambda d: d.__name__)
    @pytest.mark.parametrize(
        "layout, swap_rb, view",
        [
            pytest.param("NCHW", False, "whole", id="nchw"),
            pytest.param("NCHW", True, "every other face", id="nchw swapped, strided"),
            pytest.param("NHWC", True, "whole", id="nhwc swapped"),
            pytest.param("NHWC", False, "every other face", id="nhwc strided"),
        ],
    )
    def test_batch_to_images(self, dtype, layout, swap_rb, view):
        rng = np.random.default_rng(9)
        shape = (6, 3, 5, 4) if layout == "NCHW" else (6, 5, 4, 3)
        # Values beyond [0, 1], and halfway between two levels where rounding goes to the even one.
        values = rng.uniform(-0.2, 1.2, shape)
        values.flat[::7] = (rng.integers(0, 255, values.size)[::7] + 0.5) / 255
        host = values.astype(dtype)
        batch = cp.asarray(host)
        if view == "every other face":
            batch, host = batch[::2], host[::2]
        images = px.batch_to_images(batch, swap_rb=swap_rb, layout=layout)
        expected = three_step_images(host, swap_rb=swap_rb, layout=layout)
        assert isinstance(images, list) and len(images) == len(expected)
        for image, pixels in zip(images, expected):
            assert image.dtype == np.uint8 and image.strides == pixels.strides
            np.testing.assert_array_equal(px.to_numpy(image), pixels)


@pytest.fixture
def device_work():
    """The CuPy stand-in's counter of device work; real CuPy has none."""
    return pytest.importorskip("cupy._device_work", reason="only the CuPy stand-in counts device work").counting


class TestDeviceWork:
    """Images of one size share every pass, so the device work does not grow with their number."""

    @staticmethod
    def work_of(counting, call):
        call()  # first, so that what is made once per size is made
        with counting() as work:
            call()
        return work

    @pytest.mark.parametrize("size", [pytest.param(None, id="kept"), pytest.param((5, 9), id="resized")])
    def test_images_to_batch(self, device_work, size):
        def batch_of(count):
            images = random_images(count, 6, 8)
            return lambda: px.images_to_batch(images, scalefactor=2.0, size=size, mean=0.5, swap_rb=True)

        # A join of up to eight arrays copies each in a kernel of its own (as CuPy does); past that it is one.
        few, many = (self.work_of(device_work, batch_of(count)) for count in (9, 40))
        assert (many.operations, many.allocations) == (few.operations, few.allocations)
        assert many.to_device == many.to_host == 0

    def test_batch_to_images(self, device_work):
        def images_of(count):
            batch = cp.asarray(np.random.default_rng(count).random((count, 3, 6, 8), dtype=np.float32))
            return lambda: px.batch_to_images(batch, swap_rb=True)

        one, many = (self.work_of(device_work, images_of(count)) for count in (1, 40))
        assert (many.operations, many.allocations) == (one.operations, one.allocations)
        assert many.to_device == many.to_host == 0

    # Each fused pass is one kernel; the join of a list (one copy per image, for these three) and the resize's
    # gathers are passes of their own.
    PASSES = {
        "one image": (lambda images, batch: px.images_to_batch(images[0], scalefactor=2.0, mean=0.5), (1, 1)),
        "a list": (lambda images, batch: px.images_to_batch(images, mean=0.5, swap_rb=True), (4, 2)),
        # Per axis: two gathers, their weighted values (two buffers), their sum.
        "resized": (lambda images, batch: px.images_to_batch(images[0], size=(5, 9), mean=0.5), (8, 10)),
        "resized across": (lambda images, batch: px.images_to_batch(images[0], size=(5, 6), mean=0.5), (4, 5)),
        "back to images": (lambda images, batch: px.batch_to_images(batch, swap_rb=True), (1, 1)),
    }

    @pytest.mark.parametrize("call, expected", PASSES.values(), ids=PASSES.keys())
    def test_passes_per_call(self, device_work, call, expected):
        images = random_images(3, 6, 8)
        batch = cp.asarray(np.random.default_rng(1).random((3, 3, 6, 8), dtype=np.float32))
        work = self.work_of(device_work, lambda: call(images, batch))
        assert (work.operations, work.allocations, work.to_device, work.to_host) == (*expected, 0, 0)


class TestToNumpy:
    @pytest.mark.parametrize(
        "make", [pytest.param(lambda a: cp.asarray(a), id="device"), pytest.param(lambda a: a.copy(), id="host")]
    )
    def test_gives_a_host_copy_with_the_same_shape_dtype_and_values(self, make):
        values = np.arange(12, dtype=np.int32).reshape(3, 4)
        array = make(values)
        copy = px.to_numpy(array)
        assert type(copy) is np.ndarray and copy.dtype == np.int32
        np.testing.assert_array_equal(copy, values)
        copy[0, 0] = -1
        assert px.to_numpy(array)[0, 0] == 0


class TestBadInput:
    @pytest.mark.parametrize(
        "images, options, error",
        [
            pytest.param(lambda: device_image(np.zeros((4, 4))), {}, ValueError, id="two dimensions"),
            pytest.param(lambda: device_image(np.zeros((1, 4, 4, 3))), {}, ValueError, id="four dimensions"),
            pytest.param(lambda: device_image(np.zeros((4, 4, 4))), {}, ValueError, id="four channels"),
            pytest.param(lambda: device_image(np.zeros((0, 4, 3))), {}, ValueError, id="no pixels"),
            pytest.param(lambda: filled_image(0), {"layout": "BGR"}, ValueError, id="unknown layout"),
            pytest.param(lambda: filled_image(0), {"size": (0, 4)}, ValueError, id="empty size"),
            pytest.param(lambda: filled_image(0), {"size": 640}, TypeError, id="size not a pair"),
            pytest.param(lambda: filled_image(0), {"mean": "0.5"}, TypeError, id="mean not a number"),
            pytest.param(lambda: np.zeros((4, 4, 3), np.uint8), {}, TypeError, id="host image"),
            pytest.param(
                lambda: [filled_image(0), np.zeros((2, 2, 3), np.uint8)], {}, TypeError, id="host image in list"
            ),
            pytest.param(lambda: filled_image(0, dtype=np.int32), {}, TypeError, id="int32 image"),
        ],
    )
    def test_images_to_batch_rejects(self, images, options, error):
        with pytest.raises(error):
            px.images_to_batch(images(), **options)

    @pytest.mark.parametrize(
        "batch, options, error",
        [
            pytest.param(lambda: cp.zeros((3, 4, 4), cp.float32), {}, ValueError, id="three dimensions"),
            pytest.param(lambda: cp.zeros((1, 4, 4, 4), cp.float32), {}, ValueError, id="four channels"),
            pytest.param(
                lambda: cp.zeros((1, 3, 4, 4), cp.float32), {"layout": "NCWH"}, ValueError, id="unknown layout"
            ),
            pytest.param(lambda: cp.zeros((1, 3, 4, 4), cp.uint8), {}, TypeError, id="uint8 batch"),
            pytest.param(lambda: np.zeros((1, 3, 4, 4), np.float32), {}, TypeError, id="host batch"),
        ],
    )
    def test_batch_to_images_rejects(self, batch, options, error):
        with pytest.raises(error):
            px.batch_to_images(batch(), **options)
