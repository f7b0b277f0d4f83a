"""Face alignment on the device: the landmark fit, cutting faces out upright and pasting crops back."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest
from skimage.transform import SimilarityTransform

import lumigrid as px
from gpu_libraries import use_standins_where_needed
from tessaro.faces import (
    FACE_TEMPLATE,
    AlignedFaces,
    Face,
    align_faces,
    face_template,
    paste_faces,
    similarity_transform,
)

CROP_SIZE = 128

# Where a face lies in a photo: the crop-to-photo transform as (turn in degrees, scale, shift x, shift y).
PLACEMENTS = {
    "upright, same size": (0.0, 1.0, 90.0, 60.0),
    "tilted and enlarged": (25.0, 1.7, 160.0, 30.0),
    "upside down and shrunk": (180.0, 0.6, 170.0, 150.0),
    "on its side, three times larger": (-90.0, 3.0, 20.0, 420.0),
}
# A face whose crop reaches beyond the photo's top and right edges.
PASTE_PLACEMENTS = {**PLACEMENTS, "partly off the photo": (10.0, 1.5, 330.0, -50.0)}

standin_only = pytest.mark.skipif(
    "cupy" not in use_standins_where_needed(), reason="the CuPy stand-in counts device work"
)


def crop_to_photo(turn_degrees: float, scale: float, shift_x: float, shift_y: float) -> np.ndarray:
    turn = np.radians(turn_degrees)
    rotation = np.array([[np.cos(turn), -np.sin(turn)], [np.sin(turn), np.cos(turn)]])
    return np.hstack([scale * rotation, [[shift_x], [shift_y]]])


def transformed(points: np.ndarray, matrix: np.ndarray) -> np.ndarray:
    return points @ matrix[:, :2].T + matrix[:, 2]


def face_at(placement: str, placements: dict = PLACEMENTS, template: np.ndarray = FACE_TEMPLATE) -> Face:
    landmarks = transformed(template, crop_to_photo(*placements[placement]))
    return Face(box=np.zeros(4), landmarks=landmarks, score=1.0)


def smooth_photo(height: int = 480, width: int = 440) -> np.ndarray:
    """Slowly varying colour: resampling it changes it little, so any misplacement shows."""
    rows, columns = np.mgrid[0:height, 0:width].astype(np.float64)
    channels = [
        128 + 90 * np.sin(columns / 37.0) * np.cos(rows / 53.0),
        128 + 100 * np.cos((columns + rows) / 61.0),
        64 + 0.25 * columns + 0.2 * rows,
    ]
    return np.clip(np.rint(np.stack(channels, axis=-1)), 0, 255).astype(np.uint8)


def shifted_face(x: float, y: float) -> np.ndarray:
    """The image-to-crop transform of an upright face of crop size whose crop square starts at (x, y)."""
    return np.hstack([np.eye(2), [[-x], [-y]]])


def aligned_squares(*corners, size: int = CROP_SIZE) -> AlignedFaces:
    """Upright faces of crop size whose crop squares start at the given (x, y) corners."""
    return AlignedFaces(
        crops=cp.zeros((len(corners), size, size, 3), cp.uint8),
        matrices=np.stack([shifted_face(x, y) for x, y in corners]),
    )


def filled_crops(*values, size: int = CROP_SIZE) -> list[cp.ndarray]:
    return [cp.asarray(np.full((size, size, 3), value, np.uint8)) for value in values]


class TestSimilarityTransform:
    def test_template_onto_itself_is_the_identity(self):
        np.testing.assert_allclose(similarity_transform(FACE_TEMPLATE, FACE_TEMPLATE), np.eye(2, 3), atol=1e-12)

    @pytest.mark.parametrize("placement", PLACEMENTS, ids=list(PLACEMENTS))
    def test_recovers_a_known_turn_scale_and_shift(self, placement):
        matrix = crop_to_photo(*PLACEMENTS[placement])
        recovered = similarity_transform(FACE_TEMPLATE, transformed(FACE_TEMPLATE, matrix))
        np.testing.assert_allclose(recovered, matrix, atol=1e-9)

    @pytest.mark.parametrize(
        "points",
        [
            pytest.param(
                face_at("tilted and enlarged").landmarks + np.random.default_rng(3).normal(0, 4, (5, 2)),
                id="noisy landmarks",
            ),
            pytest.param(FACE_TEMPLATE * [-1.0, 1.0] + [300.0, 0.0], id="mirrored face"),
            pytest.param(
                np.array([[10.0, 10.0], [20.0, 20.0], [30.0, 30.0], [40.0, 40.0], [50.0, 50.0]]),
                id="points on one line",
            ),
        ],
    )
    def test_is_the_least_squares_similarity_without_mirroring(self, points):
        expected = SimilarityTransform.from_estimate(points, FACE_TEMPLATE)
        assert expected
        matrix = similarity_transform(points, FACE_TEMPLATE)
        np.testing.assert_allclose(matrix, expected.params[:2], atol=1e-9)
        assert np.linalg.det(matrix[:, :2]) > 0


class TestAlignFaces:
    @pytest.mark.parametrize(
        "size",
        [
            pytest.param(128, id="template size"),
            pytest.param(112, id="smaller crops"),
        ],
    )
    @pytest.mark.parametrize("placement", PLACEMENTS, ids=list(PLACEMENTS))
    def test_crop_shows_each_landmark_on_its_template_point(self, placement, size):
        # Background colour in B, G, R; a bright spot at each landmark, two crop pixels wide whatever the scale.
        scale = PLACEMENTS[placement][1] * CROP_SIZE / size
        face = face_at(placement)
        rows, columns = np.mgrid[0:480, 0:440]
        spots = sum(np.exp(-((columns - x) ** 2 + (rows - y) ** 2) / (2 * (2 * scale) ** 2)) for x, y in face.landmarks)
        photo = np.empty((480, 440, 3), dtype=np.uint8)
        photo[...] = np.clip(np.rint(np.array([30, 60, 90]) + spots[..., None] * 165), 0, 255)

        aligned = align_faces(cp.asarray(photo), [face], size)

        assert isinstance(aligned.crops, cp.ndarray) and len(aligned) == 1 and aligned.size == size
        crop = px.to_numpy(aligned.crops)[0]
        assert crop.shape == (size, size, 3) and crop.dtype == np.uint8
        np.testing.assert_array_equal(crop[0, 0], [30, 60, 90])
        brightness = crop[..., 0].astype(np.float64) - 30
        crop_rows, crop_columns = np.mgrid[0:size, 0:size]
        for x, y in face_template(size):
            near = (crop_columns - x) ** 2 + (crop_rows - y) ** 2 <= 36
            weights = brightness * near
            centre = [np.sum(weights * crop_columns) / weights.sum(), np.sum(weights * crop_rows) / weights.sum()]
            np.testing.assert_allclose(centre, [x, y], atol=0.5)
            assert brightness[round(y), round(x)] > 100

    def test_each_face_gets_its_own_crop_and_transform(self):
        photo = smooth_photo()
        placements = ["upright, same size", "tilted and enlarged", "upside down and shrunk"]

        together = align_faces(cp.asarray(photo), [face_at(name) for name in placements])
        apart = [align_faces(cp.asarray(photo), [face_at(name)]) for name in placements]

        np.testing.assert_array_equal(
            px.to_numpy(together.crops), np.concatenate([px.to_numpy(one.crops) for one in apart])
        )
        np.testing.assert_allclose(together.matrices, np.concatenate([one.matrices for one in apart]))

    def test_a_large_face_shrinks_without_aliasing(self):
        # A one-pixel checkerboard read at every third pixel would come out all black or all white.
        rows, columns = np.mgrid[0:480, 0:440]
        checkerboard = np.where((rows + columns) % 2 == 0, 255, 0).astype(np.uint8)
        photo = np.repeat(checkerboard[..., None], 3, axis=2)

        aligned = align_faces(cp.asarray(photo), [face_at("on its side, three times larger")])

        crop = px.to_numpy(aligned.crops).astype(np.float64)
        assert abs(crop.mean() - 127.5) < 10
        assert crop.std() < 25

    def test_a_float_image_gives_float_crops_in_its_own_levels(self):
        photo = smooth_photo()
        face = face_at("tilted and enlarged")

        as_uint8 = px.to_numpy(align_faces(cp.asarray(photo), [face]).crops)
        as_float = px.to_numpy(align_faces(cp.asarray(photo.astype(np.float32) / 255), [face]).crops)

        assert as_float.dtype == np.float32
        np.testing.assert_allclose(as_float * 255, as_uint8, atol=0.51)

    def test_no_faces_give_no_crops(self):
        aligned = align_faces(cp.asarray(smooth_photo()), [])
        assert len(aligned) == 0 and aligned.crops.shape == (0, CROP_SIZE, CROP_SIZE, 3) and list(aligned.crops) == []

    @standin_only
    def test_device_work_does_not_grow_with_the_number_of_faces(self):
        from cupy._device_work import counting

        photo = cp.asarray(smooth_photo())
        work = []
        # The same placements over again: the pyramid levels read stay the same, the faces triple.
        for repeats in (1, 3):
            faces = [face_at(name) for name in PLACEMENTS] * repeats
            # After a first call, which makes what is kept for the next ones (grids, offsets).
            paste_faces(photo, align_faces(photo, faces), align_faces(photo, faces).crops)
            with counting() as aligning:
                aligned = align_faces(photo, faces)
            # The crops as one array: a list of up to eight is joined by a copy of each, as CuPy joins them.
            with counting() as pasting:
                paste_faces(photo, aligned, aligned.crops)
            work.append((aligning.operations, aligning.to_host, pasting.operations, pasting.to_host))
        assert work[0] == work[1]
        # Nothing is read back to size a result: the host knows every total.
        assert work[0][1] == work[0][3] == 0

    @pytest.mark.parametrize(
        "image, faces, error, message",
        [
            pytest.param(np.zeros((64, 64), np.uint8), [], TypeError, r"image must be a device image", id="host image"),
            pytest.param(
                cp.zeros((64, 64), cp.uint8),
                [],
                ValueError,
                r"image must be an HWC image with 3 channels",
                id="grey image",
            ),
            pytest.param(cp.zeros((64, 64, 3), cp.int32), [], TypeError, r"image has dtype int32", id="int32 image"),
            pytest.param(
                cp.zeros((64, 64, 3), cp.uint8),
                [Face(np.zeros(4), FACE_TEMPLATE[:4], 1.0)],
                ValueError,
                r"faces\[0\].landmarks must be five \(x, y\) points, got shape \(4, 2\)",
                id="four landmarks",
            ),
            pytest.param(
                cp.zeros((64, 64, 3), cp.uint8),
                [Face(np.zeros(4), FACE_TEMPLATE, 1.0), Face(np.zeros(4), None, 1.0)],
                ValueError,
                r"faces\[1\] has no landmarks",
                id="no landmarks",
            ),
            pytest.param(
                cp.zeros((64, 64, 3), cp.uint8),
                [Face(np.zeros(4), [[np.nan, 1.0]] * 5, 1.0)],
                ValueError,
                r"faces\[0\].landmarks holds a value that is not finite",
                id="not finite",
            ),
            pytest.param(
                cp.zeros((64, 64, 3), cp.uint8),
                [Face(np.zeros(4), np.full((5, 2), 20.0), 1.0)],
                ValueError,
                r"source_points all coincide",
                id="one point five times",
            ),
        ],
    )
    def test_bad_input_is_refused(self, image, faces, error, message):
        with pytest.raises(error, match=message):
            align_faces(image, faces)

    @pytest.mark.parametrize(
        "size, error",
        [
            pytest.param(0, ValueError, id="no pixels"),
            pytest.param(12.5, TypeError, id="not an int"),
        ],
    )
    def test_a_crop_size_must_be_a_positive_int(self, size, error):
        with pytest.raises(error, match="size must be"):
            align_faces(cp.zeros((64, 64, 3), cp.uint8), [], size)


class TestPasteFaces:
    @pytest.mark.parametrize("placement", PASTE_PLACEMENTS, ids=list(PASTE_PLACEMENTS))
    def test_pasting_unchanged_crops_keeps_the_photo_and_leaves_the_rest_untouched(self, placement):
        photo = smooth_photo()
        # A second face far from the first, so that untouched pixels lie between crops as well.
        faces = [face_at(placement, PASTE_PLACEMENTS), face_at("upright, same size")]
        aligned = align_faces(cp.asarray(photo), faces)

        pasted = px.to_numpy(paste_faces(cp.asarray(photo), aligned, list(aligned.crops)))

        difference = np.abs(pasted.astype(np.int16) - photo)
        assert difference.max() <= 3
        assert difference.mean() < 0.5
        # Outside both crop squares (grown by a pixel for the bilinear reach), every pixel is the photo's own.
        rows, columns = np.mgrid[0:480, 0:440]
        outside = np.ones((480, 440), dtype=bool)
        for matrix in aligned.matrices:
            crop_x, crop_y = transformed(np.stack([columns, rows], axis=-1).reshape(-1, 2), matrix).T
            inside = (crop_x > -1.5) & (crop_x < CROP_SIZE + 0.5) & (crop_y > -1.5) & (crop_y < CROP_SIZE + 0.5)
            outside &= ~inside.reshape(480, 440)
        assert outside.sum() > 10000
        np.testing.assert_array_equal(pasted[outside], photo[outside])

    @pytest.mark.parametrize(
        "crop_size",
        [
            pytest.param(128, id="crop size"),
            pytest.param(256, id="larger network"),
            pytest.param(64, id="smaller network"),
        ],
    )
    def test_swapped_crop_covers_the_face_and_fades_into_the_photo(self, crop_size):
        # The face's crop square covers photo pixels 86 to 213 both ways; the swapped crop brightens from
        # left to right, by half a level per pixel of that square, whatever its own size.
        photo = cp.asarray(np.full((300, 300, 3), 100, np.uint8))
        square_columns = (np.arange(crop_size) + 0.5) * CROP_SIZE / crop_size - 0.5
        ramp = np.rint(150 + 0.5 * (square_columns - 63.5))
        swapped = cp.asarray(np.repeat(np.tile(ramp, (crop_size, 1))[..., None], 3, axis=2).astype(np.uint8))

        pasted = px.to_numpy(paste_faces(photo, aligned_squares((86.0, 86.0)), [swapped]))[..., 0].astype(np.int16)

        np.testing.assert_array_equal(px.to_numpy(photo), 100)
        inside = np.arange(110, 190)
        np.testing.assert_allclose(pasted[150, inside], 150 + 0.5 * (inside - 86 - 63.5), atol=1)
        for outside in (pasted[:, :85], pasted[:, 215:], pasted[:85], pasted[215:]):
            np.testing.assert_array_equal(outside, 100)
        # Along the middle column the crop fades in and out without a step.
        steps = np.diff(pasted[:, 150])
        assert np.all(steps[:150] >= 0) and np.all(steps[150:] <= 0)
        assert np.abs(steps).max() <= 10

    def test_each_crop_lands_on_its_own_face(self):
        photo = cp.asarray(np.full((480, 440, 3), 100, np.uint8))

        pasted = px.to_numpy(paste_faces(photo, aligned_squares((10.0, 10.0), (200.0, 300.0)), filled_crops(200, 50)))

        np.testing.assert_array_equal(pasted[74, 74], [200, 200, 200])
        np.testing.assert_array_equal(pasted[364, 264], [50, 50, 50])
        np.testing.assert_array_equal(pasted[250, 20], [100, 100, 100])

    def test_where_crops_overlap_each_face_keeps_its_own_crop(self):
        # Two faces side by side, 60 pixels apart: each crop square reaches over the other face.
        photo = cp.asarray(np.full((200, 300, 3), 100, np.uint8))
        aligned = aligned_squares((20.0, 20.0), (80.0, 20.0))
        centre = FACE_TEMPLATE.mean(axis=0)

        for crops, values in ((filled_crops(200, 50), (200, 50)), (filled_crops(50, 200), (50, 200))):
            pasted = px.to_numpy(paste_faces(photo, aligned, crops))[..., 0].astype(np.int16)
            for (x, y), value in zip([(20, 20), (80, 20)], values):
                assert abs(pasted[round(y + centre[1]), round(x + centre[0])] - value) <= 3

    def test_a_float_image_takes_uint8_crops_in_its_own_levels(self):
        photo = cp.asarray(np.full((300, 300, 3), 0.25, np.float32))

        pasted = px.to_numpy(paste_faces(photo, aligned_squares((86.0, 86.0)), filled_crops(255)))

        assert pasted.dtype == np.float32
        np.testing.assert_allclose(pasted[150, 150], 1.0, atol=1e-6)
        np.testing.assert_array_equal(pasted[10, 10], 0.25)

    def test_no_faces_give_a_copy_of_the_photo(self):
        photo = cp.asarray(smooth_photo())
        pasted = paste_faces(photo, align_faces(photo, []), [])
        assert pasted is not photo
        np.testing.assert_array_equal(px.to_numpy(pasted), px.to_numpy(photo))

    @pytest.mark.parametrize(
        "swapped, error, message",
        [
            pytest.param(
                filled_crops(1),
                ValueError,
                r"^paste_faces needs one swapped crop per face, got 2 faces and 1 crops$",
                id="one crop short",
            ),
            pytest.param(
                filled_crops(1) + filled_crops(2, size=64),
                ValueError,
                r"must all have one shape and dtype",
                id="two sizes",
            ),
            pytest.param(
                filled_crops(1) + [cp.zeros((CROP_SIZE, CROP_SIZE), cp.uint8)],
                ValueError,
                r"swapped\[1\] must be an HWC image",
                id="a grey crop",
            ),
            pytest.param(
                cp.zeros((CROP_SIZE, CROP_SIZE, 3), cp.uint8),
                TypeError,
                r"not an array of shape \(128, 128, 3\)",
                id="one array of one crop",
            ),
        ],
    )
    def test_crops_that_do_not_fit_the_faces_are_refused(self, swapped, error, message):
        with pytest.raises(error, match=message):
            paste_faces(cp.asarray(smooth_photo()), aligned_squares((10.0, 10.0), (200.0, 300.0)), swapped)
