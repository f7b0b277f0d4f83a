#!/usr/bin/env bash
# Runs the tessaro command (arguments go to it) from this clone on a machine without an NVIDIA GPU: makes .venv
# current, then puts the CPU stand-ins of CuPy and TensorRT (testing/standins/) in place of each library that
# cannot run here, as the demo and the tests do. With --device cpu, ONNX Runtime runs on the CPU too.
#   bash tools/without_gpu.sh detect photo.jpg --detector scrfd.onnx --device cpu
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
exec "$python" -c '
import sys
sys.path.insert(0, sys.argv.pop(1))
import gpu_libraries
gpu_libraries.use_standins_where_needed()
from tessaro.cli import main
sys.exit(main(sys.argv[1:]))
' "$repo/testing" "$@"
