// A TensorRT engine: loading it, and the TensorRT calls that report failure only by their result, checked.
#pragma once

#include "runtime/callable.h"

namespace tessaro {

// `runtime.deserialize_cuda_engine(engine_bytes)`. When TensorRT cannot load the bytes, RuntimeError naming what
// TensorRT logged, the remedy, and the engine file that the object says they came from (engine_files.h), or that
// they are the bytes given.
py::object load_engine(const Call& call, py::handle runtime, py::handle logger, py::handle engine_bytes);

// `engine.create_execution_context()`; RuntimeError with what TensorRT logged when it makes none.
py::object create_execution_context(const Call& call, py::handle engine, py::handle logger);

// `context.set_tensor_address(name, address)`; RuntimeError when TensorRT refuses it.
void bind_tensor_address(const Call& call, py::handle context, py::handle logger, py::handle name, py::handle address);

// What a caller can do about a shape with more along its first axis than the engine's profile takes, given the
// most it takes there: a clause that follows the range in the refusal (", so ...").
using FirstAxisAdvice = py::str (*)(py::handle most);

// `context.set_input_shape(name, shape)`. When TensorRT refuses the shape, ValueError naming the input, the shape,
// the range that the engine's profile has for the input, `too_many` advice (when given) for a shape beyond that
// range along its first axis, and what TensorRT logged.
void set_input_shape(const Call& call, py::handle engine, py::handle context, py::handle logger, py::handle name,
                     py::handle shape, FirstAxisAdvice too_many = nullptr);

// `context.execute_async_v3(stream_handle)`; RuntimeError when TensorRT cannot run the engine.
void execute_engine(const Call& call, py::handle context, py::handle logger, py::handle stream_handle);

}  // namespace tessaro
