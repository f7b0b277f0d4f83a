#!/usr/bin/env bash
# Makes .venv current (building tessaro only when needed), then runs the demo: the tessaro command on the test
# photographs and on a video made from one, writing out/ (arguments go to tools/demo.py: --backend onnx|trt).
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
cd "$repo"
exec "$python" tools/demo.py "$@"
