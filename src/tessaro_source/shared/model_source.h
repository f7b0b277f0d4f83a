// The constructors: reading a model, then handing its bytes to `initialize`.
#pragma once

#include "shared/callable.h"

namespace tessaro {

// `__init__(self, model_path=None, model_bytes=None, device="cuda")` of the ONNX Runtime classes.
py::object construct_from_onnx_model(const Call& call);

}  // namespace tessaro
