"""What both swappers' batch_get makes of the images the helper package hands back."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest


def faces(count: int) -> list:
    return [cp.asarray(np.full((128, 128, 3), 30, np.uint8)) for _ in range(count)]


def identity() -> cp.ndarray:
    return cp.asarray(np.full(512, 77 / 255, np.float32))


def test_images_the_helper_package_gives_as_a_tuple_raise_type_error(recording_helpers, swapper_of_each_back_end):
    recording_helpers(converted=tuple)

    with pytest.raises(TypeError) as raised:
        swapper_of_each_back_end.batch_get(faces(2), identity())

    assert str(raised.value) == "Expected list, got tuple"


def test_none_from_the_helper_package_is_returned_unchanged(recording_helpers, swapper_of_each_back_end):
    recording_helpers(converted=lambda images: None)

    assert swapper_of_each_back_end.batch_get(faces(2), identity()) is None
