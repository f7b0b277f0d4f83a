# Sourced by the other tools: makes .venv (CPython 3.12) with the package built and installed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$repo/.venv"

find_python() {
    if python3.12 --version >/dev/null 2>&1; then
        command -v python3.12
        return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local candidate
        for candidate in "$(pyenv root)"/versions/3.12.*/bin/python3.12; do
            if [ -x "$candidate" ]; then
                echo "$candidate"
                return
            fi
        done
    fi
    echo "tessaro needs CPython 3.12 (python3.12 on PATH, or installed with pyenv)" >&2
    exit 1
}

if [ ! -x "$venv/bin/python" ]; then
    "$(find_python)" -m venv "$venv"
fi
python="$venv/bin/python"

build_options=()
if [ "${CI:-}" = "true" ]; then
    build_options+=(--config-settings=cmake.define.TESSARO_WERROR=ON)
fi

"$python" -m pip install --quiet --upgrade pip
# The build runs in this environment (no isolation) so that rebuilds reuse build/.
"$python" -m pip install --quiet scikit-build-core pybind11 cmake ninja
"$python" -m pip install --quiet --no-build-isolation "${build_options[@]}" "$repo[test]"
