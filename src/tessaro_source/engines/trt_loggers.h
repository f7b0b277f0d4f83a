// Which recording logger each TrtSwapper engine logs to, so that a refused call later can say what TensorRT logged.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaro {

namespace py = pybind11;

// The swapper keeps its logger nowhere on the object: the logger is the one its engine was loaded
// with, remembered here for as long as that engine lives.
void remember_logger(py::handle engine, py::handle logger);

// The logger remembered for `engine`, or None for an engine loaded elsewhere.
py::object logger_of(py::handle engine);

}  // namespace tessaro
