// The CUDA device and streams that a TensorRT object's engine and buffers belong to, through the module's `cp`.
#include "engines/cuda_device.h"

#include "engines/engine_names.h"
#include "runtime/errors.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"
#include "runtime/statements.h"

namespace tessaro {

void on_device(const Call& call, const std::function<void()>& body) {
    const EngineNames& names = call.names<EngineNames>();
    py::object device_type = py::getattr(py::getattr(call.global(names.cp), names.cuda), names.Device);
    py::object device = call_function(device_type, py::getattr(call.self(), names.device_id));
    with_context(call, device, [&](py::handle) { body(); });
}

void require_engine_device(const Call& call, const char* class_name) {
    const EngineNames& names = call.names<EngineNames>();
    py::object cuda = py::getattr(call.global(names.cp), names.cuda);
    py::object current = call_method(py::getattr(cuda, names.runtime), names.getDevice);
    py::object own = py::getattr(
        call_function(py::getattr(cuda, names.Device), py::getattr(call.self(), names.device_id)), names.id);
    if (compare(current, own, Py_EQ)) {
        return;
    }
    throw_python_error(PyExc_RuntimeError,
                       py::str("{}'s engine and buffers are on CUDA device {}, but device {} is current: make device "
                               "{} current first (`with cp.cuda.Device({}):`)")
                           .format(class_name, own, current, own, own));
}

void order_after_current_stream(const Call& call, py::handle stream) {
    const EngineNames& names = call.names<EngineNames>();
    py::object cuda = py::getattr(call.global(names.cp), names.cuda);
    py::object current = call_method(cuda, names.get_current_stream);
    if (compare(py::getattr(current, names.ptr), py::getattr(stream, names.ptr), Py_EQ)) {
        return;
    }
    // Even the legacy default stream needs the event: it orders a blocking stream only on its own device, and
    // a non-blocking stream never.
    py::object event_type = py::getattr(cuda, names.Event);
    py::object event =
        call_function(event_type, keywords(names.stream_order_event_keywords, {.disable_timing = py::handle(Py_True)}));
    call_method(current, names.record, event);
    call_method(stream, names.wait_event, event);
}

}  // namespace tessaro
