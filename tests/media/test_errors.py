"""An error of the libraries beneath, as the line that quotes it reads on: lower case, but for a name."""

from __future__ import annotations

import errno

import pytest

from tessaro.media.errors import describe


@pytest.mark.parametrize(
    "error, text",
    [
        pytest.param(
            ValueError("Invalid data found when processing input"),
            "invalid data found when processing input",
            id="a sentence",
        ),
        pytest.param(
            RuntimeError("TensorRT could not load the engine"), "TensorRT could not load the engine", id="a name"
        ),
        pytest.param(OSError("HDF5 save handler not installed"), "HDF5 save handler not installed", id="capitals"),
        pytest.param(OSError(errno.ENOSPC, "No space left on device", "x.png"), "no space left on device", id="errno"),
        pytest.param(ValueError(""), "ValueError", id="no message"),
    ],
)
def test_an_error_reads_on_in_the_line_that_quotes_it(error, text):
    assert describe(error) == text
