"""OnnxDetector.forward: per stride, the scores, boxes and landmarks of the anchors that reach the threshold."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest

import tessaro.detection
from models import DEFAULT_KPS_OFFSETS, DETECTOR_LAYOUTS, detector_model
from tessaro.detection import OnnxDetector

# Inputs big enough for one cell of the coarsest stride, 32 or 128; wider than high to tell the axes apart.
SIZES = {6: (64, 128), 9: (64, 128), 10: (128, 256), 15: (128, 256)}
LAYOUT_IDS = {
    6: "3 strides, 2 anchors",
    9: "3 strides, 2 anchors, landmarks",
    10: "5 strides, 1 anchor",
    15: "5 strides, 1 anchor, landmarks",
}
ALL_LAYOUTS = pytest.mark.parametrize("num_outputs", list(SIZES), ids=list(LAYOUT_IDS.values()))


def make_detector(num_outputs: int = 9, **model_options) -> OnnxDetector:
    height, width = SIZES[num_outputs]
    model = detector_model(num_outputs, height=height, width=width, **model_options)
    return OnnxDetector(model_bytes=model, device="cpu")


def strides_of(num_outputs: int) -> tuple[int, ...]:
    return DETECTOR_LAYOUTS[num_outputs][0]


def black_image(height: int, width: int) -> np.ndarray:
    return np.zeros((height, width, 3), dtype=np.uint8)


def on_device(image: np.ndarray) -> cp.ndarray:
    return cp.asarray(image)


def to_host(result) -> tuple[list[np.ndarray], ...]:
    return tuple([cp.asnumpy(array) for array in arrays] for arrays in result)


def grid_centres(height: int, width: int, stride: int, anchors_per_cell: int) -> np.ndarray:
    """(x, y) of every anchor of a stride: cells row by row at their top-left corner, each cell's anchors together."""
    return np.array(
        [
            (x * stride, y * stride)
            for y in range(height // stride)
            for x in range(width // stride)
            for _ in range(anchors_per_cell)
        ],
        dtype=np.float32,
    ).reshape(-1, 2)


def anchor_count(height: int, width: int, stride: int, anchors_per_cell: int) -> int:
    return (height // stride) * (width // stride) * anchors_per_cell


class RecordingLumigrid:
    """The real helper package, noting the calls that build the network input."""

    def __init__(self) -> None:
        self.real = tessaro.detection.px
        self.images_to_batch_calls: list[tuple[tuple, dict]] = []
        self.to_numpy_calls: list[tuple] = []
        self.batches: list = []

    def __getattr__(self, name):
        return getattr(self.real, name)

    def images_to_batch(self, *args, **kwargs):
        self.images_to_batch_calls.append((args, kwargs))
        batch = self.real.images_to_batch(*args, **kwargs)
        self.batches.append(batch)
        return batch

    def to_numpy(self, *args, **kwargs):
        self.to_numpy_calls.append(args)
        return self.real.to_numpy(*args, **kwargs)


@pytest.fixture
def recording_px(monkeypatch) -> RecordingLumigrid:
    recorder = RecordingLumigrid()
    monkeypatch.setattr(tessaro.detection, "px", recorder)
    return recorder


def test_a_white_square_is_found_where_it_is_with_its_boxes_and_landmarks():
    detector = make_detector(9)
    image = black_image(64, 128)
    top, bottom, left, right = 32, 64, 64, 96
    image[top:bottom, left:right] = 255
    offsets = np.asarray(DEFAULT_KPS_OFFSETS, dtype=np.float32).reshape(5, 2)

    scores, boxes, kpss = to_host(detector.forward(on_device(image), 0.5))

    assert len(scores) == len(boxes) == len(kpss) == 3
    for stride, stride_scores, stride_boxes, stride_kpss in zip((8, 16, 32), scores, boxes, kpss):
        # Cells inside the square, two anchors each, centred on the cell's top-left corner.
        centres = np.array(
            [(x, y) for y in range(top, bottom, stride) for x in range(left, right, stride) for _ in range(2)],
            dtype=np.float32,
        )
        assert stride_scores.dtype == np.float32
        np.testing.assert_allclose(stride_scores, np.ones((len(centres), 1)), atol=1e-6)
        np.testing.assert_array_equal(stride_boxes, np.hstack([centres - stride, centres + stride]))
        assert stride_kpss.shape == (len(centres), 5, 2)
        np.testing.assert_array_equal(stride_kpss, centres[:, None, :] + offsets * stride)


@pytest.mark.parametrize(
    "num_outputs, rows",
    [
        pytest.param(10, {0: (0, 0), 1: (8, 0), 2: (16, 0), 32: (0, 8)}, id="one anchor per cell"),
        pytest.param(6, {0: (0, 0), 1: (0, 0), 2: (8, 0), 16: (64, 0), 32: (0, 8)}, id="two anchors per cell"),
    ],
)
def test_anchors_run_along_the_rows_of_the_grid(num_outputs, rows):
    """With zero box distances every box collapses onto its anchor centre."""
    detector = make_detector(num_outputs, box_distance=0.0)
    height, width = SIZES[num_outputs]

    _, boxes, _ = to_host(detector.forward(on_device(black_image(height, width)), 0.0))

    stride_8 = boxes[0]
    for row, centre in rows.items():
        assert tuple(stride_8[row]) == (*centre, *centre), f"row {row}"
    for stride, stride_boxes in zip(strides_of(num_outputs), boxes):
        centres = grid_centres(height, width, stride, DETECTOR_LAYOUTS[num_outputs][1])
        np.testing.assert_array_equal(stride_boxes, np.hstack([centres, centres]), err_msg=f"stride {stride}")


@ALL_LAYOUTS
def test_threshold_zero_selects_every_anchor_of_every_stride(num_outputs):
    detector = make_detector(num_outputs)
    height, width = SIZES[num_outputs]
    strides, anchors_per_cell, has_landmarks = DETECTOR_LAYOUTS[num_outputs]

    # A black image scores 0 everywhere: every anchor ties with the threshold.
    scores, boxes, kpss = to_host(detector.forward(on_device(black_image(height, width)), 0.0))

    expected_rows = [anchor_count(height, width, stride, anchors_per_cell) for stride in strides]
    assert [part.shape for part in scores] == [(rows, 1) for rows in expected_rows]
    assert [part.shape for part in boxes] == [(rows, 4) for rows in expected_rows]
    assert [part.shape for part in kpss] == ([(rows, 5, 2) for rows in expected_rows] if has_landmarks else [])


@ALL_LAYOUTS
def test_a_threshold_above_every_score_gives_empty_strides(num_outputs):
    detector = make_detector(num_outputs)
    height, width = SIZES[num_outputs]
    image = np.full((height, width, 3), 255, dtype=np.uint8)

    scores, boxes, kpss = to_host(detector.forward(on_device(image), 1.5))

    stride_count = len(strides_of(num_outputs))
    assert [part.shape for part in scores] == [(0, 1)] * stride_count
    assert [part.shape for part in boxes] == [(0, 4)] * stride_count
    assert [part.shape for part in kpss] == ([(0, 5, 2)] * stride_count if DETECTOR_LAYOUTS[num_outputs][2] else [])


@pytest.fixture
def speckled_image() -> np.ndarray:
    """Random pixels, so that the cells score many different values."""
    return np.random.default_rng(7).integers(0, 256, size=(64, 128, 3), dtype=np.uint8)


@pytest.mark.parametrize(
    "make_threshold, tie_kept",
    [
        pytest.param(lambda score: float(score), True, id="exactly the score"),
        # The comparison is made in float32, where this threshold rounds to the score itself.
        pytest.param(
            lambda score: float(score) + float(np.spacing(score)) / 4, True, id="rounds to the score in float32"
        ),
        pytest.param(
            lambda score: float(np.nextafter(score, np.float32(np.inf))), False, id="next float32 above the score"
        ),
    ],
)
def test_a_score_equal_to_the_threshold_is_kept(speckled_image, make_threshold, tie_kept):
    detector = make_detector(9)
    all_scores, all_boxes, all_kpss = to_host(detector.forward(on_device(speckled_image), 0.0))
    tie = np.sort(all_scores[0][:, 0])[len(all_scores[0]) // 2]

    scores, boxes, kpss = to_host(detector.forward(on_device(speckled_image), make_threshold(tie)))

    selected = all_scores[0][:, 0] >= tie if tie_kept else all_scores[0][:, 0] > tie
    assert (tie in scores[0][:, 0]) == tie_kept
    np.testing.assert_array_equal(scores[0], all_scores[0][selected])
    np.testing.assert_array_equal(boxes[0], all_boxes[0][selected])
    np.testing.assert_array_equal(kpss[0], all_kpss[0][selected])


class Half:
    """A threshold that is a number only through its float conversion."""

    def __float__(self) -> float:
        return 0.5


@pytest.mark.parametrize(
    "threshold, as_float",
    [
        pytest.param(1, 1.0, id="int 1"),
        pytest.param(Half(), 0.5, id="float conversion"),
    ],
)
def test_a_threshold_converts_to_the_same_float(threshold, as_float):
    detector = make_detector(9)
    image = black_image(64, 128)
    image[:, :64] = 255

    with_int = to_host(detector.forward(on_device(image), threshold))
    with_float = to_host(detector.forward(on_device(image), as_float))

    assert sum(len(part) for part in with_int[0]) > 0
    for converted, direct in zip(with_int, with_float):
        for stride_converted, stride_direct in zip(converted, direct, strict=True):
            np.testing.assert_array_equal(stride_converted, stride_direct)


@pytest.mark.parametrize(
    "threshold",
    [
        pytest.param("0.5", id="string"),
        pytest.param(None, id="None"),
        pytest.param([0.5], id="list"),
    ],
)
def test_a_threshold_that_is_no_number_is_refused_before_any_work(recording_px, threshold):
    detector = make_detector(9)

    with pytest.raises(TypeError):
        detector.forward(on_device(black_image(64, 128)), threshold)

    assert recording_px.images_to_batch_calls == []
    assert detector.center_cache == {}


@pytest.mark.parametrize("num_outputs", [pytest.param(count, id=LAYOUT_IDS[count]) for count in (9, 10)])
def test_outputs_with_a_batch_axis_decode_as_plain_ones(speckled_image, num_outputs):
    height, width = SIZES[num_outputs]
    image = on_device(np.resize(speckled_image, (height, width, 3)))
    plain = make_detector(num_outputs)
    batched = make_detector(num_outputs, batch_axis=True)
    assert batched.session.get_outputs()[0].shape[0] == 1

    plain_result = to_host(plain.forward(image, 0.4))
    batched_result = to_host(batched.forward(image, 0.4))

    assert sum(len(part) for part in plain_result[0]) > 0
    for plain_parts, batched_parts in zip(plain_result, batched_result, strict=True):
        assert len(plain_parts) == len(batched_parts)
        for plain_part, batched_part in zip(plain_parts, batched_parts):
            assert plain_part.shape == batched_part.shape
            np.testing.assert_array_equal(plain_part, batched_part)


@pytest.mark.parametrize(
    "output, batch_axis, shape, expected_rows",
    [
        pytest.param("score_16", False, "(65, 1)", 64, id="scores"),
        pytest.param("bbox_8", False, "(257, 4)", 256, id="boxes"),
        pytest.param("kps_32", False, "(17, 10)", 16, id="landmarks"),
        pytest.param("bbox_8", True, "(1, 257, 4)", 256, id="boxes with a batch axis"),
    ],
)
def test_an_output_that_does_not_fit_the_anchor_grid_is_refused(output, batch_axis, shape, expected_rows):
    detector = make_detector(9, batch_axis=batch_axis, extra_row_output=output)

    with pytest.raises(ValueError) as raised:
        detector.forward(on_device(black_image(64, 128)), 0.5)

    message = str(raised.value)
    assert type(raised.value) is ValueError
    assert output in message
    assert shape in message
    assert f"{expected_rows} rows" in message


CACHE_KEYS = [(8, 16, 8), (4, 8, 16), (2, 4, 32)]


def test_the_centre_cache_is_filled_per_grid_and_reused():
    detector = make_detector(6)
    image = on_device(black_image(64, 128))

    first = to_host(detector.forward(image, 0.0))
    cached = dict(detector.center_cache)
    second = to_host(detector.forward(image, 0.0))

    assert list(cached) == CACHE_KEYS
    assert all(type(entry) is int for key in cached for entry in key)
    for (_, _, stride), centres in cached.items():
        assert centres.dtype == cp.float32
        np.testing.assert_array_equal(cp.asnumpy(centres), grid_centres(64, 128, stride, 2))
    assert detector.center_cache == cached
    assert all(detector.center_cache[key] is cached[key] for key in cached)
    for first_parts, second_parts in zip(first, second):
        for first_part, second_part in zip(first_parts, second_parts):
            np.testing.assert_array_equal(first_part, second_part)


def test_cached_centres_are_the_ones_used():
    detector = make_detector(6, box_distance=0.0)
    moved = cp.asarray(grid_centres(64, 128, 8, 2) + 1000)
    detector.center_cache[(8, 16, 8)] = moved

    _, boxes, _ = to_host(detector.forward(on_device(black_image(64, 128)), 0.0))

    np.testing.assert_array_equal(boxes[0][:, :2], cp.asnumpy(moved))
    assert detector.center_cache[(8, 16, 8)] is moved


@pytest.mark.parametrize(
    "entries_before, keys_added",
    [
        pytest.param(100, [], id="full at 100"),
        pytest.param(99, [(8, 16, 8)], id="room for one"),
        pytest.param(101, [], id="over full"),
    ],
)
def test_the_centre_cache_stops_growing_at_100_entries(entries_before, keys_added):
    detector = make_detector(6)
    image = on_device(black_image(64, 128))
    expected = to_host(make_detector(6).forward(image, 0.0))
    unrelated = {(index, index, 1000): cp.zeros((1, 2), dtype=cp.float32) for index in range(entries_before)}
    detector.center_cache.update(unrelated)

    for _ in range(2):
        result = to_host(detector.forward(image, 0.0))
        for result_parts, expected_parts in zip(result, expected):
            for result_part, expected_part in zip(result_parts, expected_parts):
                np.testing.assert_array_equal(result_part, expected_part)

    assert list(detector.center_cache) == [*unrelated, *keys_added]


@pytest.mark.parametrize("num_outputs", [pytest.param(count, id=LAYOUT_IDS[count]) for count in (9, 15)])
def test_results_share_no_memory_with_the_detector(speckled_image, num_outputs):
    detector = make_detector(num_outputs)
    height, width = SIZES[num_outputs]
    image = on_device(np.resize(speckled_image, (height, width, 3)))
    result = detector.forward(image, 0.0)
    expected = to_host(result)
    centres_before = {key: cp.asnumpy(centres) for key, centres in detector.center_cache.items()}

    for arrays in result:
        for array in arrays:
            array[...] = -7

    for key, centres in detector.center_cache.items():
        np.testing.assert_array_equal(cp.asnumpy(centres), centres_before[key])
    again = to_host(detector.forward(image, 0.0))
    for again_parts, expected_parts in zip(again, expected):
        for again_part, expected_part in zip(again_parts, expected_parts):
            np.testing.assert_array_equal(again_part, expected_part)


@pytest.mark.parametrize(
    "input_std",
    [
        pytest.param(0, id="int zero"),
        pytest.param(0.0, id="float zero"),
    ],
)
def test_a_zero_input_std_fails_before_the_image_is_batched(recording_px, input_std):
    detector = make_detector(9)
    detector.input_std = input_std

    with pytest.raises(ZeroDivisionError) as raised:
        detector.forward(on_device(black_image(64, 128)), 0.5)

    assert str(raised.value) == "float division by zero"
    assert recording_px.images_to_batch_calls == []


@pytest.mark.parametrize(
    "normalisation, scalefactor",
    [
        pytest.param({}, 1.9921875, id="as initialized"),
        pytest.param({"input_mean": 0.25, "input_std": 0.5}, 2.0, id="changed on the object"),
    ],
)
def test_the_network_input_is_asked_of_the_helper_package(recording_px, normalisation, scalefactor):
    detector = make_detector(9)
    for name, value in normalisation.items():
        setattr(detector, name, value)
    image = on_device(black_image(32, 48))

    detector.forward(image, 0.5)

    [(args, kwargs)] = recording_px.images_to_batch_calls
    assert len(args) == 1 and args[0] is image
    assert list(kwargs) == ["scalefactor", "size", "mean"]
    assert type(kwargs["scalefactor"]) is float
    assert kwargs == {"scalefactor": scalefactor, "size": (128, 64), "mean": normalisation.get("input_mean", 0.5)}
    assert len(recording_px.to_numpy_calls) == 1
    assert recording_px.to_numpy_calls[0][0] is recording_px.batches[0]


# Outputs and layouts that cannot decode, and a cache filled under another layout


def assert_same_result(result, expected) -> None:
    for result_parts, expected_parts in zip(result, expected, strict=True):
        assert len(result_parts) == len(expected_parts)
        for result_part, expected_part in zip(result_parts, expected_parts):
            np.testing.assert_array_equal(result_part, expected_part)


@pytest.mark.parametrize(
    "first, second",
    [
        pytest.param(9, 15, id="two anchors, then one"),
        pytest.param(15, 9, id="one anchor, then two"),
        pytest.param(6, 10, id="6 outputs, then 10"),
    ],
)
def test_reinitialising_with_another_anchor_layout_decodes_with_centres_of_that_layout(speckled_image, first, second):
    height, width = SIZES[15]
    image = on_device(np.resize(speckled_image, (height, width, 3)))
    detector = OnnxDetector(model_bytes=detector_model(first, height=height, width=width), device="cpu")
    detector.forward(image, 0.0)
    cached = dict(detector.center_cache)

    detector.initialize(detector_model(second, height=height, width=width), "cpu")
    result = to_host(detector.forward(image, 0.0))

    fresh = OnnxDetector(model_bytes=detector_model(second, height=height, width=width), device="cpu")
    assert_same_result(result, to_host(fresh.forward(image, 0.0)))
    # Entries are never replaced; the new layout's strides beyond the old ones are added.
    assert all(detector.center_cache[key] is centres for key, centres in cached.items())
    assert set(detector.center_cache) == set(cached) | set(fresh.center_cache)


def output_names_in_order(detector, *kinds: str) -> list[str]:
    """The detector's output names regrouped by kind ("score", "bbox", "kps"), in the order given."""
    return [name for kind in kinds for name in detector.output_names if name.startswith(kind + "_")]


@pytest.mark.parametrize(
    "num_outputs, order, output, shape, content, columns",
    [
        pytest.param(
            9, ("score", "kps", "bbox"), "kps_8", "(256, 10)", "box distances", "4 columns", id="landmarks before boxes"
        ),
        pytest.param(9, ("bbox", "score", "kps"), "bbox_8", "(256, 4)", "scores", "1 column", id="boxes first"),
        pytest.param(
            9,
            ("score", "bbox", "bbox"),
            "bbox_8",
            "(256, 4)",
            "landmark offsets",
            "10 columns",
            id="boxes in place of landmarks",
        ),
        pytest.param(6, ("bbox", "score"), "bbox_8", "(256, 4)", "scores", "1 column", id="boxes first, no landmarks"),
    ],
)
def test_outputs_in_another_order_are_refused_by_their_columns(num_outputs, order, output, shape, content, columns):
    detector = make_detector(num_outputs)
    detector.output_names = output_names_in_order(detector, *order)

    with pytest.raises(ValueError) as raised:
        detector.forward(on_device(black_image(*SIZES[num_outputs])), 0.5)

    assert type(raised.value) is ValueError
    assert str(raised.value) == (
        f"Output {output!r} has shape {shape}, which does not hold the {content} of "
        f"stride 8: expected {columns} per anchor"
    )


class ComparisonRefused(int):
    """An anchor count whose comparisons raise, as a user's int subclass may."""

    def __gt__(self, other):
        raise LookupError("this count cannot be compared")


def test_an_error_raised_by_the_anchor_count_propagates():
    detector = make_detector(9)
    detector._num_anchors = ComparisonRefused(2)

    with pytest.raises(LookupError, match="this count cannot be compared"):
        detector.forward(on_device(black_image(64, 128)), 0.5)

    detector._num_anchors = 2
    assert_same_result(
        to_host(detector.forward(on_device(black_image(64, 128)), 0.5)),
        to_host(make_detector(9).forward(on_device(black_image(64, 128)), 0.5)),
    )


class HugeBatchHelpers:
    """The real helper package, except that the host batch claims a size of 2**40 by 2**40 pixels."""

    class HostBatch:
        shape = (1, 3, 2**40, 2**40)

    def __init__(self, real) -> None:
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)

    def to_numpy(self, batch):
        return self.HostBatch()


class ZeroRowSession:
    """A session whose every output has no rows: a grid count that wrapped round to zero would take them."""

    def run(self, output_names, feeds):
        return [
            np.zeros((0, 10 if name.startswith("kps") else 4 if name.startswith("bbox") else 1), np.float32)
            for name in output_names
        ]


def with_huge_input(detector, monkeypatch):
    monkeypatch.setattr(tessaro.detection, "px", HugeBatchHelpers(tessaro.detection.px))
    detector.session = ZeroRowSession()


def with_huge_anchor_count(detector, monkeypatch):
    detector._num_anchors = 2**62


@pytest.mark.parametrize(
    "setup, expected",
    [
        pytest.param(
            with_huge_input,
            f"expected {2**75} rows ({2**37} x {2**37} cells x 2 anchors)",
            id="input of 2**40 by 2**40 pixels",
        ),
        pytest.param(
            with_huge_anchor_count,
            f"expected {8 * 16 * 2**62} rows (8 x 16 cells x {2**62} anchors)",
            id="2**62 anchors per cell",
        ),
    ],
)
def test_a_grid_beyond_64_bits_is_counted_exactly(monkeypatch, setup, expected):
    detector = make_detector(9)
    setup(detector, monkeypatch)

    with pytest.raises(ValueError) as raised:
        detector.forward(on_device(black_image(64, 128)), 0.5)

    assert str(raised.value).endswith(expected)


def test_a_feature_map_count_beyond_64_bits_indexes_as_python_does():
    detector = make_detector(9)
    detector.fmc = 2**64

    with pytest.raises(IndexError, match="cannot fit 'int' into an index-sized integer"):
        detector.forward(on_device(black_image(64, 128)), 0.5)
