# Sourced by the set-up scripts: find_python prints the path of the CPython to make a virtual environment
# with: 3.12 (python3.12 on PATH, or the newest 3.12 installed with pyenv), else 3.13 or 3.11 with one line
# on standard error saying so. With none of them it says so in one line and fails: call it as
# `interpreter=$(find_python)`, so that `set -e` stops the script there.

find_python() {
    local minor candidate
    for minor in 12 13 11; do
        for candidate in "$(command -v "python3.$minor")" "$(_newest_pyenv_python "$minor")"; do
            if [ -n "$candidate" ] && _is_cpython "$candidate" "$minor"; then
                if [ "$minor" != 12 ]; then
                    echo "tessaro prefers CPython 3.12 and found none: using CPython 3.$minor ($candidate)" >&2
                fi
                echo "$candidate"
                return 0
            fi
        done
    done
    echo "tessaro needs CPython 3.12 (or 3.11 or 3.13): none is on PATH as python3.12, python3.13 or python3.11," \
         "nor installed with pyenv" >&2
    return 1
}

# The interpreter of the newest pyenv installation of 3.<minor>.<patch>, if there is one.
_newest_pyenv_python() {
    local root candidate patch newest="" newest_patch=-1
    command -v pyenv >/dev/null 2>&1 || return 0
    root=$(pyenv root 2>/dev/null) || return 0
    for candidate in "$root/versions/3.$1".*/bin/"python3.$1"; do
        patch=${candidate#"$root/versions/3.$1."}
        patch=${patch%%/*}
        if [[ $patch =~ ^[0-9]+$ ]] && [ -x "$candidate" ] && ((10#$patch > newest_patch)); then
            newest=$candidate
            newest_patch=$patch
        fi
    done
    echo "$newest"
}

# Whether the program runs and is CPython 3.<minor>: a pyenv shim of a version not selected fails here.
_is_cpython() {
    [ "$("$1" -c 'import sys; print(sys.implementation.name, *sys.version_info[:2])' 2>/dev/null)" = "cpython 3 $2" ]
}
