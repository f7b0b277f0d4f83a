// An engine's tensors and their device buffers: names, modes, shapes, element types, and binding buffers to them.
#pragma once

#include "runtime/callable.h"

namespace tessaro {

// The engine's tensors in its own order: iterating the engine yields their names.
py::list tensor_names(py::handle engine);

// `engine.get_tensor_mode(name) == trt.TensorIOMode.INPUT` (or `.OUTPUT`) for the TensorRT module `trt`.
bool is_input_tensor(const Call& call, py::handle trt, py::handle engine, py::handle name);
bool is_output_tensor(const Call& call, py::handle trt, py::handle engine, py::handle name);

// The tensor's engine shape with every dimension below 1 (a dynamic one) taken as 1.
py::tuple buffer_shape(const Call& call, py::handle engine, py::handle name);

// `trt.nptype(engine.get_tensor_dtype(name))`: the NumPy element type of the tensor. TypeError naming the tensor and
// its TensorRT type when NumPy has none (BF16, FP8, INT4, FP4).
py::object tensor_element_type(const Call& call, py::handle trt, py::handle engine, py::handle name);

// `cp.empty(shape, dtype=dtype)`: a device buffer for a tensor.
py::object new_device_buffer(const Call& call, py::handle shape, py::handle dtype);

// `buffer.data.ptr`: the device address that TensorRT is given for a buffer.
py::object device_address(const Call& call, py::handle buffer);

// Binds `buffer` to the tensor `name` on `context`, then stores it as `buffers[name]`: a refused binding leaves
// the buffer the context still reads in place.
void replace_bound_buffer(const Call& call, py::handle context, py::handle logger, py::handle buffers, py::handle name,
                          py::handle buffer);

// Every buffer of `self.d_outputs` (by `self.output_names`) sized as the context now says, each new one
// bound in place of the old. A shape the context cannot tell yet leaves the buffer as it is.
void fit_output_buffers(const Call& call, py::handle self, py::handle ctx, py::handle logger);

}  // namespace tessaro
