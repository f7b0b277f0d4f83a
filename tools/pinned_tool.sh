# Sourced by format.sh and lint.sh: `pinned_tool <package> <version> <version line>` makes $venv (with the
# CPython that find_python chooses) when it has no interpreter, and installs <package>==<version> into it
# unless its program <package> already prints <version line> for --version.

source "$(dirname "${BASH_SOURCE[0]}")/find_python.sh"

pinned_tool() {
    local package=$1 version=$2 version_line=$3 interpreter
    if [ ! -x "$venv/bin/python" ]; then
        interpreter=$(find_python)
        "$interpreter" -m venv "$venv"
    fi
    if [ "$("$venv/bin/$package" --version 2>/dev/null)" != "$version_line" ]; then
        "$venv/bin/python" -m pip install --quiet "$package==$version"
    fi
}
