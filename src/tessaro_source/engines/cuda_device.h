// The CUDA device and streams that a TensorRT object's engine and buffers belong to, through the module's `cp`.
#pragma once

#include <functional>

#include "runtime/callable.h"

namespace tessaro {

// `with cp.cuda.Device(self.device_id): body()`: the TensorRT set-ups make everything on the object's device.
void on_device(const Call& call, const std::function<void()>& body);

// RuntimeError, naming both devices and the remedy, unless CuPy's current device is the one `self.device_id`
// names: the engine and its buffers live there, and a buffer made on another device would be bound for good.
void require_engine_device(const Call& call, const char* class_name);

// Makes the engine's `stream` wait for the work issued so far on CuPy's current stream (the copies into the input
// buffers) through an event, unless the current stream is `stream` itself.
void order_after_current_stream(const Call& call, py::handle stream);

}  // namespace tessaro
