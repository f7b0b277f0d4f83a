// The constructors: reading a model, or finding and building an engine file, then handing its bytes to `initialize`.
#pragma once

#include "runtime/callable.h"

namespace tessaro {

// `__init__(self, model_path=None, model_bytes=None, device="cuda")` of the ONNX Runtime classes.
py::object construct_from_onnx_model(const Call& call);

// The input shape (batch, channels, height, width) that a TensorRT class builds its engine for.
struct EngineBuildShape {
    long batch;
    long channels;
    long height;
    long width;
};

// `__init__(self, model_path=None, model_bytes=None, device="cuda")` of the TensorRT classes: the
// engine file beside an ONNX model is loaded, and built for `build_shape` first when it is missing.
py::object construct_from_engine(const Call& call, const EngineBuildShape& build_shape);

}  // namespace tessaro
