"""Faces in an image: the image letterboxed to the detector's input, the detector's candidates merged over
its strides, overlapping ones suppressed, and the rest mapped back to the image's pixels."""

from __future__ import annotations

import math
from dataclasses import dataclass
from numbers import Real

import cupy as cp
import numpy as np

import lumigrid as px
from lumigrid import pixel_size

from ._images import check_image

TILINGS = ("auto", "off")
# "auto" reads an image in tiles where it is more than this many times the detector's input: below it the
# whole pass alone finds the faces that tiles would (see TILING_FACTOR's measurement in bench/README.md).
TILING_FACTOR = 1.5
# Tiles read the image at most this many times finer than the whole pass, which bounds their number on a
# huge image (88 on 144 megapixels) at the cost of its smallest faces.
MAX_TILE_ZOOM = 8.0
# Neighbouring tiles share this much of their side.
TILE_OVERLAP = 0.25
# A candidate whose box comes this close to a tile's inner edge (in the network's pixels) is cut by it: the
# neighbour that holds the face whole gives it instead.
EDGE_MARGIN = 2.0


@dataclass(frozen=True, eq=False)
class Face:
    """One face found in an image, in the image's pixels (x to the right, y down; a pixel spans one unit).

    ``box`` is (x1, y1, x2, y2), ``landmarks`` the five points (5, 2) of x, y in the detector's order: the
    eye on the image's left, the other eye, the nose tip, the mouth corner on the image's left, the other
    corner (None from a detector without landmarks). Both are read-only host arrays; ``score`` is the
    detector's confidence.
    """

    box: np.ndarray
    landmarks: np.ndarray | None
    score: float


def find_faces(
    detector, image: cp.ndarray, threshold: float = 0.5, nms_threshold: float = 0.4, *, tiling: str = "auto"
) -> list[Face]:
    """The faces in ``image`` (a device image, HWC uint8 BGR or float in [0, 1]), the most confident first.

    ``detector`` is an ``OnnxDetector`` or a ``TrtDetector``: the image is letterboxed to its
    ``input_size``, so faces keep their shape, and its ``forward`` gives the candidates whose score reaches
    ``threshold``. Of candidates that overlap by more than ``nms_threshold`` (intersection over union)
    only the most confident stays.

    ``tiling`` "off" is that one pass over the whole image. "auto" (the default) also reads an image more
    than TILING_FACTOR times larger than the detector's input in overlapping tiles, at a scale where faces
    too small for the whole pass are found, and merges all the candidates by the same suppression; a face
    cut by a tile's edge is taken from the tile that holds it whole. The tiles run one after the other.
    """
    check_image(image)
    threshold = _real(threshold, "threshold")
    nms_threshold = _real(nms_threshold, "nms_threshold")
    if not 0.0 <= nms_threshold <= 1.0:
        raise ValueError(f"nms_threshold is an intersection over union, from 0 to 1, not {nms_threshold}")
    if tiling not in TILINGS:
        raise ValueError(f"tiling must be one of {', '.join(map(repr, TILINGS))}, not {tiling!r}")
    input_size = _pixel_size(getattr(detector, "input_size", None), "the detector's input_size")
    network_input, scale = letterbox(image, input_size)
    candidates = [_in_image(_candidates(*detector.forward(network_input, threshold)), scale, (0, 0))]
    if tiling == "auto":
        for tile in tiles(image.shape[:2], input_size):
            candidates.append(_tile_candidates(detector, image, tile, input_size, threshold))
    found = _with_boxes(np.concatenate(candidates))
    kept = non_max_suppression(found[:, 1:5], found[:, 0], nms_threshold)
    return [_face(found[index]) for index in kept]


@dataclass(frozen=True)
class Tile:
    """A square of an image read at a scale of its own: its top-left corner, its side and the image's
    ``inner`` edges it has (left, top, right, bottom: True where another tile goes on beyond it)."""

    x: int
    y: int
    side: int
    inner: tuple[bool, bool, bool, bool]


def tiles(image_shape: tuple[int, int], input_size: tuple[int, int]) -> list[Tile]:
    """The tiles that "auto" reads ``image_shape`` (height, width) in, for a detector of ``input_size``; none
    for an image that the whole pass reads closely enough.

    A tile is read at the network's input size: its side is the input's shorter side over the tiles'
    zoom, which is the image's pixels themselves, or fewer where that would take more than MAX_TILE_ZOOM
    times the whole pass's scale. Neighbours overlap by TILE_OVERLAP of a side, more than the largest face
    the whole pass misses, so that each such face lies whole in one tile.
    """
    height, width = image_shape
    network_side = min(input_size)
    whole_scale = min(input_size[0] / width, input_size[1] / height)
    if 1 / whole_scale <= TILING_FACTOR:
        return []
    zoom = min(1.0, whole_scale * MAX_TILE_ZOOM)
    side = round(network_side / zoom)
    xs, ys = _starts(width, side), _starts(height, side)
    return [Tile(x, y, side, (x > 0, y > 0, x + side < width, y + side < height)) for y in ys for x in xs]


def _starts(length: int, side: int) -> list[int]:
    """Where tiles of ``side`` begin along ``length``: evenly spread from 0 to the end, overlapping by at least
    TILE_OVERLAP of a side; one tile where ``length`` is no longer than a side."""
    if length <= side:
        return [0]
    step = side * (1 - TILE_OVERLAP)
    count = math.ceil((length - side) / step) + 1
    return [round(index * (length - side) / (count - 1)) for index in range(count)]


def _tile_candidates(detector, image: cp.ndarray, tile: Tile, input_size: tuple[int, int], threshold: float):
    """The candidates of one tile in the image's pixels, less those that its inner edges cut."""
    crop = image[tile.y : tile.y + tile.side, tile.x : tile.x + tile.side]
    network_input, scale = letterbox(crop, input_size)
    rows = _in_image(_candidates(*detector.forward(network_input, threshold)), scale, (tile.x, tile.y))
    left, top, right, bottom = tile.inner
    margin = EDGE_MARGIN / scale
    cut = np.zeros(len(rows), dtype=bool)
    if left:
        cut |= rows[:, 1] < tile.x + margin
    if top:
        cut |= rows[:, 2] < tile.y + margin
    if right:
        cut |= rows[:, 3] > tile.x + tile.side - margin
    if bottom:
        cut |= rows[:, 4] > tile.y + tile.side - margin
    return rows[~cut]


def _with_boxes(rows: np.ndarray) -> np.ndarray:
    """The candidates whose box has an inside: finite corners, the second right of and below the first. A network
    gives others at a low threshold, which no face has."""
    boxes = rows[:, 1:5]
    sound = np.isfinite(rows).all(axis=1) & (boxes[:, 2] > boxes[:, 0]) & (boxes[:, 3] > boxes[:, 1])
    return rows[sound]


def _in_image(rows: np.ndarray, scale: float, origin: tuple[int, int]) -> np.ndarray:
    """Candidate rows of a pass read at ``scale`` from ``origin`` (x, y) of the image, in the image's pixels."""
    rows = rows.copy()
    points = rows[:, 1:]
    points /= scale
    points[:, 0::2] += origin[0]
    points[:, 1::2] += origin[1]
    return rows


def letterbox(image: cp.ndarray, size) -> tuple[cp.ndarray, float]:
    """``image`` scaled to fit ``size`` = (width, height) with its proportions kept, and the scale.

    The result is a device image of ``image``'s dtype with the scaled image in its top-left corner and
    black to the right or below it; a point of it lies at that point divided by the scale in ``image``.
    """
    check_image(image)
    width, height = _pixel_size(size, "size")
    image_height, image_width = image.shape[:2]
    scale = min(width / image_width, height / image_height)
    # Pixel centres: canvas pixel x reads image pixel (x + 0.5) / scale - 0.5.
    return px.scaled_canvas(image, scale, (width, height), dtype=image.dtype), scale


def non_max_suppression(boxes: np.ndarray, scores: np.ndarray, iou_threshold: float) -> np.ndarray:
    """Indices of the boxes (x1, y1, x2, y2 rows) that greedy suppression keeps, the best score first.

    A box goes when it overlaps a box already kept by more than ``iou_threshold``; of equal scores the
    earlier box is taken first.
    """
    order = np.argsort(-scores, kind="stable")
    areas = _areas(boxes)
    kept = []
    while order.size:
        best, rest = order[0], order[1:]
        kept.append(best)
        top_left = np.maximum(boxes[best, :2], boxes[rest, :2])
        bottom_right = np.minimum(boxes[best, 2:], boxes[rest, 2:])
        overlap = np.prod(np.clip(bottom_right - top_left, 0, None), axis=1)
        union = areas[best] + areas[rest] - overlap
        iou = np.divide(overlap, union, out=np.zeros_like(overlap), where=union > 0)
        order = rest[iou <= iou_threshold]
    return np.asarray(kept, dtype=np.intp)


def _areas(boxes: np.ndarray) -> np.ndarray:
    return np.clip(boxes[:, 2] - boxes[:, 0], 0, None) * np.clip(boxes[:, 3] - boxes[:, 1], 0, None)


def _candidates(scores: list, boxes: list, landmarks: list) -> np.ndarray:
    """All strides' candidates as host rows: score, box (4 values), then the landmarks' x, y pairs if any.

    Joined on the device into one flat array (one kernel for the nine of three strides) and copied to the host
    at once: they are few, and suppression is sequential.
    """
    kinds = [scores, boxes] + ([landmarks] if landmarks else [])
    widths = [1, 4] + ([int(np.prod(landmarks[0].shape[1:]))] if landmarks else [])
    parts = [part for kind in kinds for part in kind]
    values = cp.concatenate([part.reshape(-1).astype(cp.float32, copy=False) for part in parts]).get()
    ends = np.cumsum([part.size for part in parts])
    pieces = np.split(values, ends[:-1])
    columns, start = [], 0
    for kind, width in zip(kinds, widths):
        columns.append(np.concatenate([piece.reshape(-1, width) for piece in pieces[start : start + len(kind)]]))
        start += len(kind)
    return np.concatenate(columns, axis=1).astype(np.float64)


def _face(candidate: np.ndarray) -> Face:
    box = candidate[1:5].copy()
    box.flags.writeable = False
    landmarks = None
    if candidate.size > 5:
        landmarks = candidate[5:].reshape(-1, 2).copy()
        landmarks.flags.writeable = False
    return Face(box=box, landmarks=landmarks, score=float(candidate[0]))


def _pixel_size(size, name: str) -> tuple[int, int]:
    """``size`` as (width, height), two positive integers; one ValueError, naming it `name`, for any other."""
    try:
        return pixel_size(size)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be (width, height) in pixels, not {size!r}") from None


def _real(value, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)
