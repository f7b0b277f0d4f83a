// The TensorRT loggers of both classes: the one recording logger of the process, what it logged during one call,
// and which logger a TrtSwapper engine logs to.
#include "engines/trt_loggers.h"

#include "engines/engine_names.h"
#include "runtime/python_calls.h"

namespace tessaro {
namespace {

// Engine -> logger, held weakly by the engine. One table serves the module for the process, as it is
// initialised once in one interpreter; it is never released, so that nothing drops a reference
// after the interpreter has finalised.
PyObject* engine_loggers = nullptr;

py::handle table() {
    if (!engine_loggers) {
        engine_loggers = py::module_::import("weakref").attr("WeakKeyDictionary")().release().ptr();
    }
    return engine_loggers;
}

// Objects that cannot be weakly referenced or hashed cannot be keys of the table.
bool is_unusable_key_error() { return PyErr_ExceptionMatches(PyExc_TypeError) != 0; }

}  // namespace

py::object shared_recording_logger(py::handle trt) {
    // Imported by its own name: the module's `px` global may be anything a test puts there.
    return call_method(py::module_::import("lumigrid._tensorrt_log"), py::str("shared_logger"), trt);
}

LogWatch::LogWatch(const Call& call, py::handle logger) : call_(call), logger_(logger), mark_(py::none()) {
    PyObject* count = PyObject_GetAttr(logger.ptr(), call.names<EngineNames>().count.ptr());
    if (count) {
        mark_ = py::reinterpret_steal<py::object>(count);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
}

py::str LogWatch::logged() const {
    if (mark_.is_none()) {
        return py::str("TensorRT's log was not recorded");
    }
    return py::str(call_method(logger_, call_.names<EngineNames>().describe_since, mark_));
}

void remember_logger(py::handle engine, py::handle logger) {
    if (PyObject_SetItem(table().ptr(), engine.ptr(), logger.ptr()) < 0) {
        if (!is_unusable_key_error()) {
            throw py::error_already_set();
        }
        // Such an engine still runs; only its refusals cannot quote the log.
        PyErr_Clear();
    }
}

py::object logger_of(py::handle engine) {
    PyObject* logger = PyObject_GetItem(table().ptr(), engine.ptr());
    if (logger) {
        return py::reinterpret_steal<py::object>(logger);
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !is_unusable_key_error()) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return py::none();
}

}  // namespace tessaro
