"""``python -m tessaro``: the tessaro command."""

import sys

from tessaro.cli import main

sys.exit(main())
