// Where C++ meets CPython: exceptions in flight become the current Python error.
#include "runtime/errors.h"

#include <exception>
#include <new>

namespace tessaro {

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in tessaro");
    }
}

void throw_python_error(PyObject* type, const char* message) {
    if (message) {
        PyErr_SetString(type, message);
    } else {
        PyErr_SetNone(type);
    }
    throw py::error_already_set();
}

void throw_python_error(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

}  // namespace tessaro
