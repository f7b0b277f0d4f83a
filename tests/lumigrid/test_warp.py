"""lumigrid's batched affine warps: bilinear reads at pixel centres, borders, and the pyramid level a shrinking
warp reads."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest

import lumigrid as px

IDENTITY = np.eye(2, 3)


@pytest.fixture(scope="module")
def image() -> np.ndarray:
    return np.random.default_rng(5).integers(0, 256, (37, 54, 3)).astype(np.uint8)


def shifted(x: float, y: float) -> np.ndarray:
    return np.array([[1.0, 0.0, x], [0.0, 1.0, y]])


class TestWarpAffine:
    def test_the_identity_reads_every_pixel_as_it_is(self, image):
        warped = px.warp_affine(cp.asarray(image), IDENTITY[None], (54, 37))
        assert warped.shape == (1, 37, 54, 3) and warped.dtype == cp.float32
        np.testing.assert_array_equal(cp.asnumpy(warped)[0], image)

    def test_a_point_between_pixels_mixes_its_four_neighbours(self, image):
        warped = cp.asnumpy(px.warp_affine(cp.asarray(image), shifted(2.25, 1.5)[None], (10, 10)))[0]
        source = image.astype(np.float64)
        upper = 0.75 * source[1:11, 2:12] + 0.25 * source[1:11, 3:13]
        lower = 0.75 * source[2:12, 2:12] + 0.25 * source[2:12, 3:13]
        np.testing.assert_allclose(warped, (upper + lower) / 2, atol=1e-3)

    @pytest.mark.parametrize(
        "border, outside",
        [
            pytest.param("edge", "edge pixel", id="edge"),
            pytest.param("zero", 0, id="zero"),
        ],
    )
    def test_points_beyond_the_image_read_the_border(self, image, border, outside):
        warped = cp.asnumpy(px.warp_affine(cp.asarray(image), shifted(-5.0, 0.0)[None], (10, 10), border=border))[0]
        expected_outside = np.repeat(image[:10, :1], 5, axis=1) if outside == "edge pixel" else 0
        np.testing.assert_array_equal(warped[:, :5], expected_outside)
        np.testing.assert_array_equal(warped[:, 5:], image[:10, :5])

    @pytest.mark.parametrize(
        "shrink",
        [
            pytest.param(2, id="half"),
            pytest.param(4, id="quarter"),
        ],
    )
    def test_shrinking_by_a_power_of_two_reads_the_block_averages(self, image, shrink):
        # Output pixel x reads image pixel shrink * x + (shrink - 1) / 2: the centre of a shrink x shrink block.
        matrix = np.array([[shrink, 0.0, (shrink - 1) / 2], [0.0, shrink, (shrink - 1) / 2]])
        height, width = 37 // shrink, 54 // shrink
        warped = cp.asnumpy(px.warp_affine(cp.asarray(image), matrix[None], (width, height)))[0]
        blocks = image[: height * shrink, : width * shrink].astype(np.float64)
        expected = blocks.reshape(height, shrink, width, shrink, 3).mean(axis=(1, 3))
        np.testing.assert_allclose(warped, expected, atol=1e-3)

    def test_each_warp_reads_its_own_image_of_a_stack(self, image):
        stack = np.stack([image, 255 - image])
        warped = cp.asnumpy(px.warp_affine(cp.asarray(stack), np.stack([IDENTITY, shifted(1.0, 2.0)]), (20, 20)))
        np.testing.assert_array_equal(warped[0], image[:20, :20])
        np.testing.assert_array_equal(warped[1], 255 - image[2:22, 1:21])

    @pytest.mark.parametrize(
        "images, matrices, size, error, message",
        [
            pytest.param(
                np.zeros((4, 4, 3), np.uint8),
                IDENTITY[None],
                (4, 4),
                TypeError,
                r"images must be a device array",
                id="host image",
            ),
            pytest.param(
                cp.zeros((4, 4), cp.uint8),
                IDENTITY[None],
                (4, 4),
                ValueError,
                r"give an HWC image or an NHWC stack",
                id="grey image",
            ),
            pytest.param(
                cp.zeros((2, 4, 4, 3), cp.uint8),
                np.stack([IDENTITY] * 3),
                (4, 4),
                ValueError,
                r"2 images for 3 matrices",
                id="too few images",
            ),
            pytest.param(
                cp.zeros((4, 4, 3), cp.uint8),
                IDENTITY,
                (4, 4),
                ValueError,
                r"matrices must be \(N, 2, 3\)",
                id="one matrix unbatched",
            ),
            pytest.param(
                cp.zeros((4, 4, 3), cp.uint8),
                np.full((1, 2, 3), np.inf),
                (4, 4),
                ValueError,
                r"not finite",
                id="not finite",
            ),
            pytest.param(
                cp.zeros((4, 4, 3), cp.uint8),
                IDENTITY[None],
                (4.5, 4),
                TypeError,
                r"size must be \(width, height\)",
                id="float size",
            ),
            pytest.param(
                cp.zeros((4, 4, 3), cp.uint8),
                IDENTITY[None],
                (0, 4),
                ValueError,
                r"at least one pixel",
                id="empty size",
            ),
        ],
    )
    def test_bad_input_is_refused(self, images, matrices, size, error, message):
        with pytest.raises(error, match=message):
            px.warp_affine(images, matrices, size)


def test_points_read_what_the_grid_reads_at_their_places(image):
    matrices = np.stack([shifted(0.3, 0.6), np.array([[0.0, -1.5, 40.0], [1.5, 0.0, -3.0]])])
    grid = cp.asnumpy(px.warp_affine(cp.asarray(image), matrices, (16, 12)))
    rows, columns = np.mgrid[0:12, 0:16]
    warp = np.repeat([0, 1], rows.size)

    points = px.warp_points(
        cp.asarray(image),
        matrices,
        cp.asarray(warp),
        cp.asarray(np.tile(columns.ravel(), 2)),
        cp.asarray(np.tile(rows.ravel(), 2)),
    )

    assert points.shape == (2 * rows.size, 3)
    np.testing.assert_allclose(cp.asnumpy(points), grid.reshape(-1, 3), atol=1e-3)


def test_points_broadcast_a_row_of_one_warp_against_its_columns(image):
    matrices = np.stack([shifted(0.3, 0.6), shifted(-1.0, 2.5)])
    grid = cp.asnumpy(px.warp_affine(cp.asarray(image), matrices, (16, 12)))
    # Rows of points: each row one warp and one y, its points along x.
    warp = cp.asarray(np.array([[0], [1], [0]]))
    y = cp.asarray(np.array([[3.0], [7.0], [11.0]], np.float32))
    x = cp.asarray(np.arange(16, dtype=np.float32)[None])

    points = px.warp_points(cp.asarray(image), matrices, warp, x, y)

    assert points.shape == (3, 16, 3)
    np.testing.assert_allclose(cp.asnumpy(points), grid[[0, 1, 0], [3, 7, 11]], atol=1e-3)


@pytest.mark.parametrize("dtype", [np.uint8, np.float16, np.float64])
def test_the_output_dtype_is_written_by_the_same_pass(image, dtype):
    matrices = np.stack([shifted(0.4, 0.7), np.array([[0.6, 0.3, 2.0], [-0.3, 0.6, 9.0]])])
    source = cp.asarray(image if dtype == np.uint8 else image / 255.0)
    values = cp.asnumpy(px.warp_affine(source, matrices, (20, 14)))

    written = px.warp_affine(source, matrices, (20, 14), dtype=dtype)

    expected = np.clip(np.rint(values), 0, 255) if dtype == np.uint8 else values
    assert written.dtype == dtype
    np.testing.assert_array_equal(cp.asnumpy(written), expected.astype(dtype))


class TestScaledCanvas:
    @pytest.mark.parametrize(
        "scale, size",
        [
            pytest.param(0.3, (40, 40), id="shrunk by more than 2, padded below"),
            pytest.param(0.7, (38, 60), id="shrunk, padded to the right"),
            pytest.param(1.0, (54, 37), id="as it is"),
            pytest.param(2.3, (64, 64), id="enlarged, cut"),
            pytest.param(0.11, (6, 6), id="a few pixels"),
        ],
    )
    @pytest.mark.parametrize("dtype", [None, np.uint8])
    def test_it_reads_what_the_scaling_warp_reads(self, image, scale, size, dtype):
        matrix = np.array([[[1 / scale, 0.0, 0.5 / scale - 0.5], [0.0, 1 / scale, 0.5 / scale - 0.5]]])
        warped = px.warp_affine(cp.asarray(image), matrix, size, border="zero", dtype=dtype)[0]

        canvas = px.scaled_canvas(cp.asarray(image), scale, size, dtype=dtype)

        assert canvas.shape == (size[1], size[0], 3) and canvas.dtype == warped.dtype
        np.testing.assert_array_equal(cp.asnumpy(canvas), cp.asnumpy(warped))

    @pytest.mark.parametrize("scale", [0.0, -1.0, float("nan"), float("inf")])
    def test_a_scale_that_is_no_positive_number_is_refused(self, image, scale):
        with pytest.raises(ValueError, match="scale must be a positive number"):
            px.scaled_canvas(cp.asarray(image), scale, (10, 10))
