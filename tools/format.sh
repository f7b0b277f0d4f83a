#!/usr/bin/env bash
# Formats the C++ sources (src/) with the clang-format pinned below, which it installs into .venv when that has
# another or none. With --check it changes nothing, and fails naming every line that is not formatted.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$repo/.venv"
version=23.1.3

source "$(dirname "${BASH_SOURCE[0]}")/pinned_tool.sh"

case "${1:-}" in
    --check) options=(--dry-run --Werror) ;;
    "") options=(-i) ;;
    *)
        echo "usage: tools/format.sh [--check]" >&2
        exit 2
        ;;
esac

pinned_tool clang-format "$version" "clang-format version $version"
clang_format="$venv/bin/clang-format"

cd "$repo"
mapfile -t sources < <(find src \( -name '*.h' -o -name '*.cpp' \) -type f | LC_ALL=C sort)
"$clang_format" "${options[@]}" "${sources[@]}"
