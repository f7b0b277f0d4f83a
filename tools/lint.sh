#!/usr/bin/env bash
# Lints and format-checks the Python (ruff check and ruff format, configured in pyproject.toml) with the ruff
# pinned below, which it installs into .venv when that has another or none. With --fix it formats the tree, applies
# the fixes ruff can make (imports in order, and the like) and fails on what is left.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$repo/.venv"
version=0.17.7

source "$(dirname "${BASH_SOURCE[0]}")/pinned_tool.sh"

case "${1:-}" in
    --fix) options=(--fix) format=() ;;
    "") options=() format=(--check) ;;
    *)
        echo "usage: tools/lint.sh [--fix]" >&2
        exit 2
        ;;
esac

pinned_tool ruff "$version" "ruff $version"
ruff="$venv/bin/ruff"

cd "$repo"
"$ruff" format "${format[@]}" .
"$ruff" check "${options[@]}" .
