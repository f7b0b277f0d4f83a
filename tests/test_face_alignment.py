"""Face alignment: the landmark transform, cutting faces out upright and pasting crops back."""

from __future__ import annotations

import sys
from pathlib import Path

import cupy as cp
import numpy as np
import pytest
from skimage.transform import SimilarityTransform

import lumigrid as px

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from face_alignment import (  # noqa: E402
    CROP_SIZE,
    FACE_TEMPLATE,
    AlignedFace,
    align_faces,
    paste_faces,
    similarity_transform,
)

# Where a face lies in a photo: the crop-to-photo transform as (turn in degrees, scale, shift x, shift y).
PLACEMENTS = {
    "upright, same size": (0.0, 1.0, 90.0, 60.0),
    "tilted and enlarged": (25.0, 1.7, 160.0, 30.0),
    "upside down and shrunk": (180.0, 0.6, 170.0, 150.0),
    "on its side, three times larger": (-90.0, 3.0, 20.0, 420.0),
}
# A face whose crop reaches beyond the photo's top and right edges.
PASTE_PLACEMENTS = {**PLACEMENTS, "partly off the photo": (10.0, 1.5, 330.0, -50.0)}


def crop_to_photo(turn_degrees: float, scale: float, shift_x: float, shift_y: float) -> np.ndarray:
    turn = np.radians(turn_degrees)
    rotation = np.array([[np.cos(turn), -np.sin(turn)], [np.sin(turn), np.cos(turn)]])
    return np.hstack([scale * rotation, [[shift_x], [shift_y]]])


def transformed(points: np.ndarray, matrix: np.ndarray) -> np.ndarray:
    return points @ matrix[:, :2].T + matrix[:, 2]


def photo_landmarks(placement: str) -> np.ndarray:
    return transformed(FACE_TEMPLATE, crop_to_photo(*PLACEMENTS[placement]))


def smooth_photo(height: int = 480, width: int = 440) -> np.ndarray:
    """Slowly varying colour: resampling it changes it little, so any misplacement shows."""
    rows, columns = np.mgrid[0:height, 0:width].astype(np.float64)
    channels = [
        128 + 90 * np.sin(columns / 37.0) * np.cos(rows / 53.0),
        128 + 100 * np.cos((columns + rows) / 61.0),
        64 + 0.25 * columns + 0.2 * rows,
    ]
    return np.clip(np.rint(np.stack(channels, axis=-1)), 0, 255).astype(np.uint8)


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
            photo_landmarks("tilted and enlarged") + np.random.default_rng(3).normal(0, 4, (5, 2)),
            FACE_TEMPLATE * [-1.0, 1.0] + [300.0, 0.0],
            np.array([[10.0, 10.0], [20.0, 20.0], [30.0, 30.0], [40.0, 40.0], [50.0, 50.0]]),
        ],
        ids=["noisy landmarks", "mirrored face", "points on one line"],
    )
    def test_is_the_least_squares_similarity_without_mirroring(self, points):
        expected = SimilarityTransform.from_estimate(points, FACE_TEMPLATE)
        assert expected
        matrix = similarity_transform(points, FACE_TEMPLATE)
        np.testing.assert_allclose(matrix, expected.params[:2], atol=1e-9)
        assert np.linalg.det(matrix[:, :2]) > 0


class TestAlignFaces:
    @pytest.mark.parametrize("placement", PLACEMENTS, ids=list(PLACEMENTS))
    def test_crop_shows_each_landmark_on_its_template_point(self, placement):
        # Background colour in B, G, R; a bright spot at each landmark, two crop pixels wide whatever the scale.
        scale = PLACEMENTS[placement][1]
        points = photo_landmarks(placement)
        rows, columns = np.mgrid[0:480, 0:440]
        spots = sum(np.exp(-((columns - x) ** 2 + (rows - y) ** 2) / (2 * (2 * scale) ** 2)) for x, y in points)
        photo = np.empty((480, 440, 3), dtype=np.uint8)
        photo[...] = np.clip(np.rint(np.array([30, 60, 90]) + spots[..., None] * 165), 0, 255)

        (face,) = align_faces(cp.asarray(photo), [points])

        assert isinstance(face.crop, cp.ndarray)
        crop = px.to_numpy(face.crop)
        assert crop.shape == (CROP_SIZE, CROP_SIZE, 3) and crop.dtype == np.uint8
        np.testing.assert_array_equal(crop[0, 0], [30, 60, 90])
        brightness = crop[..., 0].astype(np.float64) - 30
        crop_rows, crop_columns = np.mgrid[0:CROP_SIZE, 0:CROP_SIZE]
        for x, y in FACE_TEMPLATE:
            near = (crop_columns - x) ** 2 + (crop_rows - y) ** 2 <= 36
            weights = brightness * near
            centre = [np.sum(weights * crop_columns) / weights.sum(), np.sum(weights * crop_rows) / weights.sum()]
            np.testing.assert_allclose(centre, [x, y], atol=0.5)
            assert brightness[round(y), round(x)] > 100

    def test_a_large_face_shrinks_without_aliasing(self):
        # A one-pixel checkerboard read at every third pixel would come out all black or all white.
        rows, columns = np.mgrid[0:480, 0:440]
        checkerboard = np.where((rows + columns) % 2 == 0, 255, 0).astype(np.uint8)
        photo = np.repeat(checkerboard[..., None], 3, axis=2)

        (face,) = align_faces(cp.asarray(photo), [photo_landmarks("on its side, three times larger")])

        crop = px.to_numpy(face.crop).astype(np.float64)
        assert abs(crop.mean() - 127.5) < 10
        assert crop.std() < 25

    @pytest.mark.parametrize(
        "image, landmarks, error, message",
        [
            (np.zeros((64, 64), np.uint8), [FACE_TEMPLATE], ValueError, r"image must be an HWC uint8 image"),
            (np.zeros((64, 64, 3), np.float32), [FACE_TEMPLATE], ValueError,
             r"got shape \(64, 64, 3\) and dtype float32"),
            ([[[0, 0, 0]]], [FACE_TEMPLATE], TypeError, r"to_numpy takes a device array"),
            (np.zeros((64, 64, 3), np.uint8), [FACE_TEMPLATE[:4]], ValueError, r"landmarks\[0\] must be five"),
            (np.zeros((64, 64, 3), np.uint8), [FACE_TEMPLATE, [[np.nan, 1.0]] * 5], ValueError,
             r"landmarks\[1\] holds a value that is not finite"),
            (np.zeros((64, 64, 3), np.uint8), [np.full((5, 2), 20.0)], ValueError, r"source_points all coincide"),
        ],
        ids=["grey image", "float image", "not an array", "four landmarks", "not finite", "one point five times"],
    )
    def test_bad_input_is_refused(self, image, landmarks, error, message):
        image = cp.asarray(image) if isinstance(image, np.ndarray) else image
        with pytest.raises(error, match=message):
            align_faces(image, landmarks)


class TestPasteFaces:
    @pytest.mark.parametrize("placement", PASTE_PLACEMENTS, ids=list(PASTE_PLACEMENTS))
    def test_pasting_unchanged_crops_keeps_the_photo(self, placement):
        photo = smooth_photo()
        landmarks = transformed(FACE_TEMPLATE, crop_to_photo(*PASTE_PLACEMENTS[placement]))
        faces = align_faces(cp.asarray(photo), [landmarks])

        pasted = px.to_numpy(paste_faces(cp.asarray(photo), faces, [face.crop for face in faces]))

        difference = np.abs(pasted.astype(np.int16) - photo)
        assert difference.max() <= 3
        assert difference.mean() < 0.5

    @pytest.mark.parametrize("crop_size", [128, 256, 64], ids=["crop size", "larger network", "smaller network"])
    def test_swapped_crop_covers_the_face_and_fades_into_the_photo(self, crop_size):
        # The face's crop square covers photo pixels 86 to 213 both ways; the swapped crop brightens from
        # left to right, by half a level per pixel of that square, whatever its own size.
        photo = cp.asarray(np.full((300, 300, 3), 100, np.uint8))
        face = AlignedFace(cp.zeros((CROP_SIZE, CROP_SIZE, 3), cp.uint8), np.hstack([np.eye(2), [[-86.0], [-86.0]]]))
        square_columns = (np.arange(crop_size) + 0.5) * CROP_SIZE / crop_size - 0.5
        ramp = np.rint(150 + 0.5 * (square_columns - 63.5))
        swapped = cp.asarray(np.repeat(np.tile(ramp, (crop_size, 1))[..., None], 3, axis=2).astype(np.uint8))

        pasted = px.to_numpy(paste_faces(photo, [face], [swapped]))[..., 0].astype(np.int16)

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
        faces = [
            AlignedFace(cp.zeros((CROP_SIZE, CROP_SIZE, 3), cp.uint8), np.hstack([np.eye(2), [[-x], [-y]]]))
            for x, y in ((10.0, 10.0), (200.0, 300.0))
        ]
        crops = [cp.asarray(np.full((CROP_SIZE, CROP_SIZE, 3), value, np.uint8)) for value in (200, 50)]

        pasted = px.to_numpy(paste_faces(photo, faces, crops))

        np.testing.assert_array_equal(pasted[74, 74], [200, 200, 200])
        np.testing.assert_array_equal(pasted[364, 264], [50, 50, 50])
        np.testing.assert_array_equal(pasted[250, 20], [100, 100, 100])

    def test_one_crop_per_face_is_required(self):
        photo = cp.asarray(smooth_photo())
        faces = align_faces(photo, [photo_landmarks("upright, same size")] * 2)
        with pytest.raises(ValueError, match=r"^paste_faces needs one crop per face, got 2 faces and 1 crops$"):
            paste_faces(photo, faces, [faces[0].crop])

    def test_a_crop_that_is_not_an_image_is_refused(self):
        photo = cp.asarray(smooth_photo())
        faces = align_faces(photo, [photo_landmarks("upright, same size")])
        with pytest.raises(ValueError, match=r"crops\[0\] must be an HWC uint8 image"):
            paste_faces(photo, faces, [cp.zeros((CROP_SIZE, CROP_SIZE, 3), cp.float32)])
