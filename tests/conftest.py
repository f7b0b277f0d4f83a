"""Test session setup: real GPU libraries where they run, CPU stand-ins elsewhere, chosen before any import."""

import sys
from pathlib import Path

_REPOSITORY = Path(__file__).resolve().parent.parent

sys.path.insert(0, str(_REPOSITORY / "testing"))

from gpu_libraries import use_standins_where_needed  # noqa: E402

use_standins_where_needed()
