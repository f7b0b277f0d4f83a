// Opening an ONNX Runtime session as both ONNX Runtime classes do, and describing it.
#pragma once

#include "runtime/callable.h"

namespace tessaro {

// Preloads the runtime's libraries and opens a quiet session on the CUDA provider when "cuda"
// occurs in `device`, else on the CPU provider. The runtime is the module's `onnxruntime` global.
py::object open_onnx_session(const Call& call, py::handle model_bytes, py::handle device, py::handle device_id);

// (width, height) from an input shape (N, C, height, width): `tuple(shape[2:4][::-1])`, so a short
// shape gives only the entries it has.
py::tuple input_size_from_shape(py::handle shape);

// The configuration lines about the session's inputs and outputs and the normalisation.
void print_session_inputs_and_outputs(const Call& call, py::handle session, py::handle input_mean,
                                      py::handle input_std);

// The closing configuration lines: device, device identifier and the providers in use.
void print_device_and_providers(const Call& call, py::handle session, py::handle device, py::handle device_id);

}  // namespace tessaro
