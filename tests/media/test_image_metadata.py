"""The colour profile and EXIF that a written image keeps, as read from the input's file."""

import io
import struct
import zlib

import numpy as np
import pytest
from PIL import Image, ImageCms, ImageFile

from tessaro.media.images import ORIENTATION, UPRIGHT, read_metadata

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunks(png: bytes) -> list[tuple[bytes, bytes]]:
    found, at = [], len(SIGNATURE)
    while at < len(png):
        (length,) = struct.unpack(">I", png[at : at + 4])
        found.append((png[at + 4 : at + 8], png[at + 8 : at + 8 + length]))
        at += 12 + length
    return found


def png_of(parts: list[tuple[bytes, bytes]]) -> bytes:
    body = b"".join(
        struct.pack(">I", len(content)) + kind + content + struct.pack(">I", zlib.crc32(kind + content))
        for kind, content in parts
    )
    return SIGNATURE + body


def photo_png(**options) -> bytes:
    written = io.BytesIO()
    Image.fromarray(np.arange(48 * 64 * 3, dtype=np.uint8).reshape(48, 64, 3)).save(written, "PNG", **options)
    return written.getvalue()


def exif_of(orientation: int) -> bytes:
    exif = Image.Exif()
    exif[0x010F] = "tessaro tests"  # Make
    exif[ORIENTATION] = orientation
    return exif.tobytes()


def exif_after_the_pixels(png: bytes) -> bytes:
    """The PNG with its eXIf chunk moved after the image data, where other writers put it."""
    parts = chunks(png)
    exif = [part for part in parts if part[0] == b"eXIf"]
    rest = [part for part in parts if part[0] != b"eXIf"]
    return png_of(rest[:-1] + exif + rest[-1:])


@pytest.mark.parametrize("late", [False, True], ids=["before the pixels", "after the pixels"])
def test_a_png_keeps_its_exif_wherever_the_chunk_lies_with_the_orientation_reset(tmp_path, late):
    profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("LAB")).tobytes()
    png = photo_png(exif=exif_of(6), icc_profile=profile)
    if late:
        png = exif_after_the_pixels(png)
        assert [kind for kind, _ in chunks(png)].index(b"eXIf") > [kind for kind, _ in chunks(png)].index(b"IDAT")
    (tmp_path / "photo.png").write_bytes(png)

    for metadata in (read_metadata(tmp_path / "photo.png"), read_metadata(tmp_path / "named.png", png)):
        kept = Image.Exif()
        kept.load(metadata.exif)
        assert metadata.icc_profile == profile
        assert kept[0x010F] == "tessaro tests" and kept[ORIENTATION] == UPRIGHT


def test_the_metadata_of_a_png_is_read_without_decoding_its_pixels(tmp_path, monkeypatch):
    decoded = []
    monkeypatch.setattr(ImageFile.ImageFile, "load", lambda self: decoded.append(self) or None)
    (tmp_path / "plain.png").write_bytes(photo_png())
    (tmp_path / "late.png").write_bytes(exif_after_the_pixels(photo_png(exif=exif_of(1))))

    assert read_metadata(tmp_path / "plain.png").exif is None
    assert read_metadata(tmp_path / "late.png").exif is not None
    assert decoded == []


def test_a_png_cut_short_has_no_exif_to_keep(tmp_path):
    png = exif_after_the_pixels(photo_png(exif=exif_of(1)))
    (tmp_path / "cut.png").write_bytes(png[: png.index(b"eXIf") + 10])

    assert read_metadata(tmp_path / "cut.png").exif is None
