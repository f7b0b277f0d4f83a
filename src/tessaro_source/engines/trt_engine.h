// Loading a TensorRT engine, its tensors' device buffers, and the TensorRT calls that report failure only by result.
#pragma once

#include <functional>

#include "runtime/callable.h"

namespace tessaro {

// `with manager as entered: body(entered)`, as the statement runs it: `__exit__` gets the exception that
// `body` raised (and may suppress it), or three Nones.
void with_context(const Call& call, py::handle manager, const std::function<void(py::handle)>& body);

// `with cp.cuda.Device(self.device_id): body()`: the TensorRT set-ups make everything on the object's device.
void on_device(const Call& call, const std::function<void()>& body);

// While it lives, an engine loaded on this thread from the very bytes object `engine_bytes` is
// known to come from the file `engine_path`, so that a refusal names the file rather than the bytes,
// and the ONNX model that the constructor rebuilds it from: `onnx_path`, or None when the path names none.
// The constructors hold one around their `initialize` call; nested scopes restore the outer one.
class EngineFileScope {
public:
    EngineFileScope(py::object engine_path, py::object onnx_path, py::object engine_bytes);
    ~EngineFileScope();
    EngineFileScope(const EngineFileScope&) = delete;
    EngineFileScope& operator=(const EngineFileScope&) = delete;

    // The scope of the file that `engine_bytes` was read from, or null when nothing on this thread says so.
    static const EngineFileScope* of(py::handle engine_bytes);

    const py::object& engine_path() const { return engine_path_; }
    const py::object& onnx_path() const { return onnx_path_; }

private:
    py::object engine_path_;
    py::object onnx_path_;
    py::object engine_bytes_;
    const EngineFileScope* outer_;
};

// The one logger of ours for the TensorRT module `trt` (lumigrid._tensorrt_log), at warning severity, that every
// builder and runtime of the process gets: TensorRT sends what it logs outside any one object to the first logger
// it was given. It writes what TensorRT logs as TensorRT's own logger does and keeps it for the errors below.
py::object shared_recording_logger(py::handle trt);

// What `logger` records from now on: the messages that belong to one TensorRT call.
class LogWatch {
public:
    LogWatch(const Call& call, py::handle logger);
    // "TensorRT logged: [E] ...", or that it logged nothing, as a clause of an error message.
    py::str logged() const;

private:
    const Call& call_;
    py::handle logger_;
    py::object mark_;  // None: a logger that records nothing
};

// `runtime.deserialize_cuda_engine(engine_bytes)`. When TensorRT cannot load the bytes, RuntimeError naming the
// engine file (or the bytes given), what TensorRT logged, and the remedy.
py::object load_engine(const Call& call, py::handle runtime, py::handle logger, py::handle engine_bytes);

// `context.set_tensor_address(name, address)`; RuntimeError when TensorRT refuses it.
void bind_tensor_address(const Call& call, py::handle context, py::handle logger, py::handle name,
                         py::handle address);

// `context.set_input_shape(name, shape)`; ValueError with the engine's range for the input when refused.
void set_input_shape(const Call& call, py::handle engine, py::handle context, py::handle logger, py::handle name,
                     py::handle shape);

// Makes the engine's `stream` wait for the work issued so far on CuPy's current stream (the copies into the input
// buffers) through an event, unless the current stream is `stream` itself.
void order_after_current_stream(const Call& call, py::handle stream);

// RuntimeError, naming both devices and the remedy, unless CuPy's current device is the one `self.device_id`
// names: the engine and its buffers live there, and a buffer made on another device would be bound for good.
void require_engine_device(const Call& call, const char* class_name);

// `engine.create_execution_context()`; RuntimeError with what TensorRT logged when it makes none.
py::object create_execution_context(const Call& call, py::handle engine, py::handle logger);

// `context.execute_async_v3(stream_handle)`; RuntimeError when TensorRT cannot run the engine.
void execute_engine(const Call& call, py::handle context, py::handle logger, py::handle stream_handle);

// The engine's tensors in its own order: iterating the engine yields their names.
py::list tensor_names(py::handle engine);

// The tensor's engine shape with every dimension below 1 (a dynamic one) taken as 1.
py::tuple buffer_shape(const Call& call, py::handle engine, py::handle name);

// `engine.get_tensor_mode(name) == trt.TensorIOMode.<mode>` for the TensorRT module `trt`.
bool has_io_mode(const Call& call, py::handle trt, py::handle engine, py::handle name, py::handle mode);

// `trt.nptype(engine.get_tensor_dtype(name))`: the NumPy element type of the tensor. TypeError naming the tensor and
// its TensorRT type when NumPy has none (BF16, FP8, INT4, FP4).
py::object tensor_element_type(const Call& call, py::handle trt, py::handle engine, py::handle name);

// `cp.empty(shape, dtype=dtype)`: a device buffer for a tensor.
py::object new_device_buffer(const Call& call, py::handle shape, py::handle dtype);

// `buffer.data.ptr`: the device address that TensorRT is given for a buffer.
py::object device_address(const Call& call, py::handle buffer);

// Binds `buffer` to the tensor `name` on `context`, then stores it as `buffers[name]`: a refused binding leaves
// the buffer the context still reads in place.
void replace_bound_buffer(const Call& call, py::handle context, py::handle logger, py::handle buffers,
                          py::handle name, py::handle buffer);

// Every buffer of `self.d_outputs` (by `self.output_names`) sized as the context now says, each new one
// bound in place of the old. A shape the context cannot tell yet leaves the buffer as it is.
void fit_output_buffers(const Call& call, py::handle self, py::handle ctx, py::handle logger);

}  // namespace tessaro
