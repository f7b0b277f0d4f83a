#!/usr/bin/env bash
# Builds tessaro with AddressSanitizer and UndefinedBehaviorSanitizer into .sanitize/ (its own virtual
# environment and build folder) and runs the test suite under them; fails on any sanitizer report.
# Extra arguments go to pytest.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root="$repo/.sanitize"
venv="$root/venv"
reports="$root/reports"

source "$(dirname "${BASH_SOURCE[0]}")/find_python.sh"

# The runtimes of the compiler that builds the extensions; CPython itself is not instrumented, so
# they must be loaded before anything else.
runtime() {
    local path
    path=$("${CXX:-g++}" -print-file-name="$1")
    if [ ! -e "$path" ]; then
        echo "sanitize.sh: the compiler has no $1 (install its sanitizer runtimes)" >&2
        exit 1
    fi
    echo "$path"
}

if [ ! -x "$venv/bin/python" ]; then
    interpreter=$(find_python)
    "$interpreter" -m venv "$venv"
fi
python="$venv/bin/python"

build_options=(--config-settings=cmake.define.TESSARO_SANITIZE=ON
               "--config-settings=build-dir=$root/build/{wheel_tag}"
               --config-settings=cmake.build-type=RelWithDebInfo)
if [ "${CI:-}" = "true" ]; then
    build_options+=(--config-settings=cmake.define.TESSARO_WERROR=ON)
fi
"$python" -m pip install --quiet --upgrade pip
"$python" -m pip install --quiet scikit-build-core pybind11 cmake ninja
"$python" -m pip install --quiet --no-build-isolation "${build_options[@]}" "$repo[cpu,test]"

rm -rf "$reports"
mkdir -p "$reports"

# Every Python process of the run, children included, inherits these. CPython's allocator goes
# through malloc, so that ASan sees every object; CPython does not free everything at exit, so
# leaks are not looked for; a failed allocation returns null, as CPython expects of malloc.
# ASan's reports also go to files, so that one in a child is seen whatever the test makes of the
# child's exit. UBSan (GCC's) writes its reports only to standard error and exits with status 1:
# the suite's children are all checked for that status, and pytest here captures sys.stdout and
# sys.stderr only (not the file descriptors), so that a report in the test process itself is shown.
export LD_PRELOAD="$(runtime libasan.so) $(runtime libubsan.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cd "$repo"
status=0
# The cluster tests are left out: Ray's own processes (its raylet, object store and workers) are not ours to
# check, and would run under the preloaded runtimes too. The ordinary suite runs them.
"$python" -m pytest -p no:cacheprovider --capture=sys -m "not ray" "$@" || status=$?
unset LD_PRELOAD

# ASan's warnings, such as one for an allocation too large to make (which Python turns into
# MemoryError), are shown but pass; its errors fail the run.
if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/* >&2
    if grep -q "ERROR: AddressSanitizer" "$reports"/*; then
        echo "sanitize.sh: the sanitizers reported errors (above)" >&2
        exit 1
    fi
fi
exit "$status"
