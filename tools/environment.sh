# Sourced by the other tools: makes .venv (CPython 3.12, else 3.13 or 3.11) with the package built and
# installed, and what the tests and the benchmarks need.
# The pip installs and the build run only when the installed build is not that of the sources.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$repo/.venv"
stamp_file="$venv/tessaro-build.stamp"

source "$(dirname "${BASH_SOURCE[0]}")/find_python.sh"

# Two lines: the interpreter, then whether tessaro is installed with every file as pip recorded it.
interpreter_and_install() {
    "$python" - <<'EOF'
import base64
import csv
import hashlib
import sys
import sysconfig
from pathlib import Path


def installed_intact() -> bool:
    site = Path(sysconfig.get_paths()["purelib"])
    records = list(site.glob("tessaro-*.dist-info/RECORD"))
    if len(records) != 1:
        return False
    for path, digest, _ in csv.reader(records[0].read_text().splitlines()):
        if not digest:
            continue
        mode, _, expected = digest.partition("=")
        try:
            data = (site / path).read_bytes()
        except OSError:
            return False
        if base64.urlsafe_b64encode(hashlib.new(mode, data).digest()).rstrip(b"=").decode() != expected:
            return False
    return True


print(sys.version.replace("\n", " "), sys.base_prefix)
print("installed" if installed_intact() else "not installed")
EOF
}

# One hash of everything the installed package is made from and of how it is made: the sources
# that go into it, this script's install commands, the build options and the environment variables
# the build reads, and the interpreter (the argument).
build_stamp() {
    {
        echo "$1"
        printf 'option %s\n' "${build_options[@]}"
        env | LC_ALL=C grep -E '^(CMAKE_|SKBUILD_|CC=|CXX=|CFLAGS=|CXXFLAGS=|CPPFLAGS=|LDFLAGS=)' | LC_ALL=C sort || true
        (
            cd "$repo"
            find src python CMakeLists.txt pyproject.toml README.md tools/environment.sh -type f \
                ! -path '*/__pycache__/*' ! -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
        )
    } | sha256sum | cut -d ' ' -f 1
}

if [ ! -x "$venv/bin/python" ]; then
    interpreter=$(find_python)
    "$interpreter" -m venv "$venv"
fi
python="$venv/bin/python"

build_options=()
if [ "${CI:-}" = "true" ]; then
    build_options+=(--config-settings=cmake.define.TESSARO_WERROR=ON)
fi

state=$(interpreter_and_install)
# Taken before the build, so that a source changed while it runs makes the next run build again.
stamp=$(build_stamp "${state%$'\n'*}")
if [ "${state##*$'\n'}" != installed ] || [ ! -f "$stamp_file" ] || [ "$(cat "$stamp_file")" != "$stamp" ]; then
    # No stamp while installing: an interrupted install must never pass for a finished one.
    rm -f "$stamp_file"
    "$python" -m pip install --quiet --upgrade pip
    # The build runs in this environment (no isolation) so that rebuilds reuse build/.
    "$python" -m pip install --quiet scikit-build-core pybind11 cmake ninja
    "$python" -m pip install --quiet --no-build-isolation "${build_options[@]}" "$repo[cpu,test,bench]"
    echo "$stamp" >"$stamp_file.tmp"
    mv "$stamp_file.tmp" "$stamp_file"
fi
