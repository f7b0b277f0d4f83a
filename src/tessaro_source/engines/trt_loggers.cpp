// Which recording logger each TrtSwapper engine logs to, so that a refused call later can say what TensorRT logged.
#include "engines/trt_loggers.h"

namespace tessaro {
namespace {

// Engine -> logger, held weakly by the engine. One table serves the process, as the module is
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
