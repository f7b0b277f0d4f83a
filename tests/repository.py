"""Where the tests find the repository's own files and the shared folder beside it, wherever a test file lives."""

from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
# The shared folder beside the checkout: the trained detector, the photographs and the real API listings.
SHARED = REPOSITORY.parent / "shared"
TESTDATA = SHARED / "testdata"
