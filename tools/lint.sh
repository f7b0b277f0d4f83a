#!/usr/bin/env bash
# Lints and format-checks the Python (ruff check and ruff format, configured in pyproject.toml) with the ruff
# pinned below, which it installs into .venv when that has another or none. With --fix it formats the tree, applies
# the fixes ruff can make (imports in order, and the like) and fails on what is left.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$repo/.venv"
version=0.17.7

source "$(dirname "${BASH_SOURCE[0]}")/find_python.sh"

case "${1:-}" in
    --fix) options=(--fix) format=() ;;
    "") options=() format=(--check) ;;
    *)
        echo "usage: tools/lint.sh [--fix]" >&2
        exit 2
        ;;
esac

if [ ! -x "$venv/bin/python" ]; then
    interpreter=$(find_python)
    "$interpreter" -m venv "$venv"
fi
ruff="$venv/bin/ruff"
if [ "$("$ruff" --version 2>/dev/null)" != "ruff $version" ]; then
    "$venv/bin/python" -m pip install --quiet "ruff==$version"
fi

cd "$repo"
"$ruff" format "${format[@]}" .
"$ruff" check "${options[@]}" .
