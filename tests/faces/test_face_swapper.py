"""FaceSwapper end to end with the generated tint swapper, which fills each crop's red channel with the
latent's first value: the faces found turn red, and nothing else changes."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest

import tessaro.faces._paste
import tessaro.faces._swapper
from models import swapper_model
from tessaro.faces import FaceSwapper, tiles
from tessaro.swap import OnnxSwapper


class RecordingSwapper:
    """The swapper it wraps, with a record of every batch_get call: the crops' shapes and max_batch."""

    def __init__(self, swapper) -> None:
        self.swapper = swapper
        self.calls: list[tuple[list[tuple], int]] = []

    def __getattr__(self, name: str):
        return getattr(self.swapper, name)

    def batch_get(self, target_images, latent, max_batch=16):
        self.calls.append(([image.shape for image in target_images], max_batch))
        return self.swapper.batch_get(target_images, latent, max_batch)


def reddened(before: np.ndarray, after: np.ndarray) -> np.ndarray:
    """Where a BGR frame turned red: its red channel raised well above what it was."""
    return after[..., 2].astype(np.int16) - before[..., 2] > 20


def around(box: np.ndarray, shape: tuple[int, ...], grow: float = 2.0) -> tuple[slice, slice]:
    """The rows and columns of a box grown ``grow`` times about its centre, within the frame."""
    centre, half = (box[:2] + box[2:]) / 2, (box[2:] - box[:2]) * grow / 2
    left, top = np.maximum(np.floor(centre - half), 0).astype(int)
    right, bottom = np.minimum(np.ceil(centre + half), (shape[1], shape[0])).astype(int)
    return slice(top, bottom), slice(left, right)


def test_every_face_found_and_only_the_faces_turn_red(onnx_detector, onnx_tint_swapper, photos, red_latent):
    swap = FaceSwapper(onnx_detector, onnx_tint_swapper, red_latent)
    photo = cp.asnumpy(photos["group"])

    swapped = cp.asnumpy(swap(photos["group"]))

    (faces,) = swap.last_faces
    assert len(faces) == 29
    redness = reddened(photo, swapped)
    near_a_face = np.zeros(redness.shape, dtype=bool)
    for face in faces:
        rows, columns = around(face.box, photo.shape)
        near_a_face[rows, columns] = True
        patch_rows, patch_columns = np.nonzero(redness[rows, columns])
        centroid = np.array([patch_columns.mean() + columns.start, patch_rows.mean() + rows.start])
        assert np.all((centroid > face.box[:2]) & (centroid < face.box[2:]))
        # The middle of the face shows the swapped crop alone: full red.
        centre = np.round((face.box[:2] + face.box[2:]) / 2).astype(int)
        assert swapped[centre[1], centre[0], 2] >= 250
    np.testing.assert_array_equal(swapped[~near_a_face], photo[~near_a_face])


def test_a_list_of_frames_gives_what_each_frame_gives_alone(onnx_detector, onnx_tint_swapper, photos, red_latent):
    swap = FaceSwapper(onnx_detector, onnx_tint_swapper, red_latent)
    empty = cp.zeros((240, 320, 3), cp.uint8)
    frames = [photos["newton"], empty, photos["gauss"]]

    together = swap(frames)
    faces_together = swap.last_faces
    alone = [swap(frame) for frame in frames]

    assert isinstance(together, list) and len(together) == 3
    assert [len(faces) for faces in faces_together] == [1, 0, 1]
    assert together[1] is empty
    for one, other in zip(together, alone):
        np.testing.assert_array_equal(cp.asnumpy(one), cp.asnumpy(other))
    for index in (0, 2):
        assert reddened(cp.asnumpy(frames[index]), cp.asnumpy(together[index])).sum() > 1000
    assert swap([]) == [] and swap.last_faces == []


def test_all_faces_of_all_frames_go_to_one_batch_get(onnx_detector, onnx_tint_swapper, photos, red_latent):
    swapper = RecordingSwapper(onnx_tint_swapper)
    swap = FaceSwapper(onnx_detector, swapper, red_latent, max_batch=8)

    swap([photos["newton"], photos["group"], photos["gauss"]])
    swap([cp.zeros((64, 64, 3), cp.uint8)])

    assert swapper.calls == [([(128, 128, 3)] * 31, 8)]


def test_the_crops_take_the_size_of_the_swapper_network(onnx_detector, photos, red_latent):
    swapper = RecordingSwapper(OnnxSwapper(model_bytes=swapper_model(height=256, width=256), device="cpu"))
    swap = FaceSwapper(onnx_detector, swapper, red_latent)

    swapped = swap(photos["newton"])

    assert swapper.calls == [([(256, 256, 3)], 16)]
    assert reddened(cp.asnumpy(photos["newton"]), cp.asnumpy(swapped)).sum() > 1000


def test_both_back_ends_give_the_same_frames(
    onnx_detector, trt_detector, onnx_tint_swapper, trt_tint_swapper, photos, red_latent, capsys
):
    frames = [photos["newton"], photos["gauss"]]

    with_onnx = FaceSwapper(onnx_detector, onnx_tint_swapper, red_latent)(frames)
    with_tensorrt = FaceSwapper(trt_detector, trt_tint_swapper, red_latent)(frames)

    for onnx_frame, trt_frame in zip(with_onnx, with_tensorrt):
        difference = np.abs(cp.asnumpy(onnx_frame).astype(np.int16) - cp.asnumpy(trt_frame))
        assert difference.max() <= 1
    passes = sum(1 + len(tiles(frame.shape[:2], trt_detector.input_size)) for frame in frames)
    assert capsys.readouterr().out.count("TrtFaceDetection: Running forward pass...") == passes


@pytest.mark.parametrize(
    "latent, keywords, error, message",
    [
        pytest.param(
            np.zeros(500, np.float32),
            {},
            ValueError,
            r"the latent has shape \(500,\): a latent is 512 values",
            id="latent of 500",
        ),
        pytest.param(
            np.zeros(512, np.float32),
            {"max_batch": 0},
            ValueError,
            r"max_batch must be at least 1, not 0",
            id="no faces a run",
        ),
        pytest.param(
            np.zeros(512, np.float32),
            {"max_batch": 2.0},
            TypeError,
            r"max_batch must be an int, not float",
            id="float max_batch",
        ),
        pytest.param(
            np.zeros(512, np.float32),
            {"threshold": "high"},
            TypeError,
            r"threshold must be a real number, not str",
            id="threshold text",
        ),
    ],
)
def test_bad_settings_are_refused(onnx_detector, onnx_tint_swapper, latent, keywords, error, message):
    with pytest.raises(error, match=message):
        FaceSwapper(onnx_detector, onnx_tint_swapper, latent, **keywords)


@pytest.mark.parametrize(
    "frames, error, message",
    [
        pytest.param(
            np.zeros((64, 64, 3), np.uint8),
            TypeError,
            r"frames must be a device image or a list of them, not ndarray",
            id="host frame",
        ),
        pytest.param(
            [cp.zeros((64, 64, 3), cp.uint8), cp.zeros((64, 64), cp.uint8)],
            ValueError,
            r"frames\[1\] must be an HWC image with 3 channels",
            id="a grey frame in the list",
        ),
    ],
)
def test_frames_that_are_not_images_are_refused(onnx_detector, onnx_tint_swapper, red_latent, frames, error, message):
    swap = FaceSwapper(onnx_detector, onnx_tint_swapper, red_latent)
    with pytest.raises(error, match=message):
        swap(frames)


def nearly_equal(image: np.ndarray, expected: np.ndarray) -> bool:
    """The same but at a few pixels: where neighbouring faces' squares overlap, a face pasted in a later group is
    blended over the earlier one instead of sharing the pixel with it."""
    return np.count_nonzero(image != expected) <= 1e-4 * image.size


def test_faces_past_a_group_go_to_the_swapper_a_group_at_a_time(
    onnx_detector, onnx_tint_swapper, photos, red_latent, monkeypatch
):
    frames = [photos["newton"], photos["group"], photos["gauss"]]
    whole = [cp.asnumpy(frame) for frame in FaceSwapper(onnx_detector, onnx_tint_swapper, red_latent)(frames)]
    swapper = RecordingSwapper(onnx_tint_swapper)
    monkeypatch.setattr(tessaro.faces._swapper, "FACES_PER_GROUP", 8)

    grouped = [cp.asnumpy(frame) for frame in FaceSwapper(onnx_detector, swapper, red_latent)(frames)]

    # 1 + 29 + 1 faces: three groups of eight and one of seven, each in one batch_get.
    assert [len(shapes) for shapes, _ in swapper.calls] == [8, 8, 8, 7]
    # A portrait's one face is pasted as before; the group photograph's nearly so.
    np.testing.assert_array_equal(grouped[0], whole[0])
    np.testing.assert_array_equal(grouped[2], whole[2])
    assert nearly_equal(grouped[1], whole[1])


def test_faces_covering_more_pixels_than_a_paste_holds_are_pasted_a_group_at_a_time(
    onnx_detector, onnx_tint_swapper, photos, red_latent, monkeypatch
):
    swap = FaceSwapper(onnx_detector, onnx_tint_swapper, red_latent)
    whole = cp.asnumpy(swap(photos["group"]))
    # Some three faces' squares a pass.
    monkeypatch.setattr(tessaro.faces._paste, "PASTE_POINTS", 60_000)

    grouped = cp.asnumpy(swap(photos["group"]))

    assert nearly_equal(grouped, whole) and not np.array_equal(grouped, cp.asnumpy(photos["group"]))
