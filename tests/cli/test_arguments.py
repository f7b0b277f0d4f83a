"""The command line names some of the library's values itself, so that parsing imports no library: they agree."""

from __future__ import annotations

import tessaro.faces
import tessaro.media.images
from tessaro.cli import arguments


def test_the_command_lines_tilings_and_pixel_limit_are_the_librarys():
    assert arguments.TILINGS == tessaro.faces.TILINGS
    assert arguments.DEFAULT_MAX_MEGAPIXELS * 1_000_000 == tessaro.media.images.DEFAULT_MAX_PIXELS
    assert arguments.parse_arguments(["detect", "x.png", "--detector", "d.onnx"]).max_pixels == (
        tessaro.media.images.DEFAULT_MAX_PIXELS
    )
