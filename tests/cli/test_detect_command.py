"""`tessaro detect` with the trained detector on the test photographs: their faces as JSON in image pixels, and
drawn."""

from __future__ import annotations

import json

import numpy as np
import pytest
from PIL import Image

from media_files import picture, write_picture

# Face regions (x1, y1, x2, y2) read off the photographs by eye: forehead to chin, cheek to cheek.
PORTRAIT_FACES = {"portrait_newton": (335, 95, 440, 235), "portrait_gauss": (365, 200, 650, 560)}
PEOPLE_IN_GROUP_PHOTO = 29
# A few of the group's small, turned or shaded faces may fall below the threshold on another machine.
FEWEST_GROUP_FACES = 25


def overlap(box, other) -> float:
    box, other = np.asarray(box, dtype=float), np.asarray(other, dtype=float)
    inter = np.prod(np.clip(np.minimum(box[2:], other[2:]) - np.maximum(box[:2], other[:2]), 0, None))
    return float(inter / (np.prod(box[2:] - box[:2]) + np.prod(other[2:] - other[:2]) - inter))


def test_each_photograph_gets_its_faces_as_json_and_drawn(tmp_path, face_models, testdata, run_command):
    photos = [testdata / f"{name}.png" for name in ("group_1927", *PORTRAIT_FACES)]

    status, out, err = run_command(
        "detect", *photos, "--out", tmp_path / "faces", "--detector", face_models.detector, "--device", "cpu"
    )

    assert (status, err) == (0, "")
    assert "initialized successfully." not in out
    records = {
        photo.stem: json.loads((tmp_path / "faces" / f"{photo.stem}.faces.json").read_text()) for photo in photos
    }
    for name, region in PORTRAIT_FACES.items():
        (face,) = records[name]["faces"]
        assert overlap(face["box"], region) > 0.5
        x1, y1, x2, y2 = face["box"]
        assert all(x1 < x < x2 and y1 < y < y2 for x, y in face["landmarks"]) and len(face["landmarks"]) == 5
        assert 0.5 <= face["score"] <= 1
        assert f"{testdata / name}.png: 1 face; written to" in out
    group = records["group_1927"]
    assert (group["width"], group["height"], group["image"]) == (3000, 2171, str(photos[0]))
    assert FEWEST_GROUP_FACES <= len(group["faces"]) <= PEOPLE_IN_GROUP_PHOTO
    scores = [face["score"] for face in group["faces"]]
    assert scores == sorted(scores, reverse=True)
    for photo in photos:
        drawn = np.asarray(Image.open(tmp_path / "faces" / f"{photo.stem}.faces.png"))
        original = np.asarray(Image.open(photo).convert("RGB"))
        assert drawn.shape == original.shape
        # The boxes are drawn in lime, which none of the photographs holds.
        lime = np.all(drawn == (0, 255, 0), axis=-1)
        for face in records[photo.stem]["faces"]:
            x1, y1, x2, y2 = (round(value) for value in face["box"])
            assert lime[y1 : y2 + 1, x1 : x2 + 1].any()
        elsewhere = ~near_marks(records[photo.stem]["faces"], drawn.shape)
        np.testing.assert_array_equal(drawn[elsewhere], original[elsewhere])


def near_marks(faces, shape) -> np.ndarray:
    """Pixels on or near each face's box outline and landmark dots, where the drawing may have painted."""
    marks = np.zeros(shape[:2], dtype=bool)
    margin = 8
    for face in faces:
        x1, y1, x2, y2 = (round(value) for value in face["box"])
        marks[max(0, y1 - margin) : y2 + margin, max(0, x1 - margin) : x2 + margin] = True
    return marks


def test_a_folder_and_an_image_without_faces(tmp_path, face_models, run_command):
    folder = tmp_path / "photos"
    folder.mkdir()
    write_picture(folder / "dark.png", picture(64, 48, []))
    write_picture(folder / "darker.jpg", picture(64, 48, []))

    status, out, err = run_command(
        "detect", folder, "--out", tmp_path / "faces", "--detector", face_models.detector, "--device", "cpu", "--quiet"
    )

    assert (status, out) == (0, "")
    assert err.splitlines() == [
        f"tessaro: warning: no faces found in {folder / name}; written to "
        f"{tmp_path / 'faces' / stem}.faces.json and {tmp_path / 'faces' / stem}.faces.png"
        for name, stem in (("dark.png", "dark"), ("darker.jpg", "darker"))
    ]
    record = json.loads((tmp_path / "faces" / "dark.faces.json").read_text())
    assert record == {"image": str(folder / "dark.png"), "width": 64, "height": 48, "faces": []}


@pytest.mark.parametrize("threshold", ["0.5", "0.99"])
def test_the_threshold_decides_which_faces_count(tmp_path, face_models, testdata, run_command, threshold):
    status, _, _ = run_command(
        "detect",
        testdata / "portrait_newton.png",
        "--out",
        tmp_path,
        "--threshold",
        threshold,
        "--detector",
        face_models.detector,
        "--device",
        "cpu",
        "--quiet",
    )

    faces = json.loads((tmp_path / "portrait_newton.faces.json").read_text())["faces"]
    assert status == 0
    assert all(face["score"] >= float(threshold) for face in faces)
    assert len(faces) == (1 if threshold == "0.5" else 0)


@pytest.mark.parametrize(
    "options, fewest, most",
    [
        # 4 x 4 copies of the group photograph, 750 pixels wide each: faces some 20 pixels high in 3000.
        pytest.param([], 440, 464, id="tiles by default"),
        pytest.param(["--tiling", "auto"], 440, 464, id="tiles asked for"),
        pytest.param(["--tiling", "off"], 0, 0, id="one pass"),
    ],
)
def test_the_small_faces_of_a_large_photograph_are_found_in_tiles(
    tmp_path, face_models, testdata, run_command, options, fewest, most
):
    group = Image.open(testdata / "group_1927.png").convert("RGB")
    small = np.asarray(group.resize((750, round(group.height / 4)), Image.Resampling.LANCZOS))
    Image.fromarray(np.tile(small, (4, 4, 1))).save(tmp_path / "crowd.png")

    status, _, _ = run_command(
        "detect", tmp_path / "crowd.png", "--out", tmp_path, "--detector", face_models.detector, "--device", "cpu",
        "--quiet", *options,
    )  # fmt: skip

    assert status == 0
    assert fewest <= len(json.loads((tmp_path / "crowd.faces.json").read_text())["faces"]) <= most


def test_a_low_threshold_gives_many_candidates_each_with_a_box_and_the_drawing(
    tmp_path, face_models, testdata, run_command
):
    status, _, err = run_command(
        "detect", testdata / "portrait_newton.png", "--out", tmp_path, "--threshold", "0.01",
        "--detector", face_models.detector, "--device", "cpu", "--quiet",
    )  # fmt: skip

    assert (status, err) == (0, "")
    faces = json.loads((tmp_path / "portrait_newton.faces.json").read_text())["faces"]
    assert len(faces) > 100
    assert all(x2 > x1 and y2 > y1 for x1, y1, x2, y2 in (face["box"] for face in faces))
    with Image.open(tmp_path / "portrait_newton.faces.png") as drawing:
        assert drawing.size == (768, 432)


def test_detect_into_its_own_folder_again_reads_its_photos_not_its_drawings(
    tmp_path, face_models, testdata, run_command
):
    photos = tmp_path / "photos"
    photos.mkdir()
    (photos / "newton.png").write_bytes((testdata / "portrait_newton.png").read_bytes())
    options = ["--out", photos, "--detector", face_models.detector, "--device", "cpu", "--quiet"]

    first = run_command("detect", photos, *options)
    again = run_command("detect", photos, *options)

    assert first[0] == again[0] == 0, again[2]
    assert sorted(path.name for path in photos.iterdir()) == ["newton.faces.json", "newton.faces.png", "newton.png"]
