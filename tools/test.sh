#!/usr/bin/env bash
# Builds and installs tessaro into .venv, then runs the test suite (extra arguments go to pytest).
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
cd "$repo"
exec "$python" -m pytest "$@"
