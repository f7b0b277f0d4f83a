// Calling Python from the method bodies through vectorcall.
#include "runtime/python_calls.h"

namespace tessaro::detail {
namespace {

// The positional part of `count` arguments of which the last len(keyword_names) are keyword values.
std::size_t positional_flags(std::size_t count, PyObject* keyword_names) {
    const std::size_t keyword_count = keyword_names ? static_cast<std::size_t>(PyTuple_GET_SIZE(keyword_names)) : 0;
    if (keyword_count > count) {
        PyErr_SetString(PyExc_SystemError, "tessaro: a call names more keywords than it passes values");
        throw py::error_already_set();
    }
    return (count - keyword_count) | PY_VECTORCALL_ARGUMENTS_OFFSET;
}

py::object result_or_throw(PyObject* result) {
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object vectorcall(PyObject* callable, PyObject** arguments, std::size_t count, PyObject* keyword_names) {
    const std::size_t flags = positional_flags(count, keyword_names);
    return result_or_throw(PyObject_Vectorcall(callable, arguments, flags, keyword_names));
}

py::object vectorcall_method(PyObject* name, PyObject** arguments, std::size_t count, PyObject* keyword_names) {
    const std::size_t flags = positional_flags(count, keyword_names);
    return result_or_throw(PyObject_VectorcallMethod(name, arguments, flags, keyword_names));
}

}  // namespace tessaro::detail
