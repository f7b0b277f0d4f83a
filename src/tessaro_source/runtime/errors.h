// Where C++ meets CPython: exceptions in flight become the current Python error.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaro {

namespace py = pybind11;

// Call only inside a catch block. A Python exception is restored as it was raised (same object,
// same traceback); a C++ exception becomes the nearest Python one. Nothing escapes.
void set_python_error_from_current_exception() noexcept;

// Raises a Python exception of `type` with `message` (nullptr: none) as a C++ exception that carries it.
[[noreturn]] void throw_python_error(PyObject* type, const char* message);
// The same with a message made in Python (a `py::str`, often from `format`).
[[noreturn]] void throw_python_error(PyObject* type, py::handle message);

}  // namespace tessaro
