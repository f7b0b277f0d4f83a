#!/usr/bin/env bash
# Builds and installs tessaro into .venv, then runs the demo: detect, draw, swap (extra arguments go to it).
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
cd "$repo"
exec "$python" examples/swap_faces.py "$@"
