#!/usr/bin/env bash
# Type-checks python/ with mypy (configured in pyproject.toml), the CuPy and TensorRT stand-ins on its path where
# the real libraries stand on a GPU machine. Makes .venv current first, so that mypy sees the packages tessaro
# uses, and installs the mypy pinned below into it when that has another or none.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
version=2.4.1

source "$(dirname "${BASH_SOURCE[0]}")/pinned_tool.sh"
pinned_tool mypy "$version" "mypy $version (compiled: yes)"

cd "$repo"
"$venv/bin/mypy" "$@"
