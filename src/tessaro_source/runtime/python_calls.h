// Calling Python from the method bodies through vectorcall: no argument tuple, no keyword dict, no bound method.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>

#include <pybind11/pybind11.h>

namespace tessaro {

namespace py = pybind11;

// Only handles and objects: an accessor would be converted into a temporary that is gone before the call.
template <typename T>
concept PythonReference = std::derived_from<std::remove_cvref_t<T>, py::handle>;

namespace detail {

// `arguments[-1]` is free for the callee's use (PY_VECTORCALL_ARGUMENTS_OFFSET); the last
// len(keyword_names) of the `count` arguments are keyword values. Throws the error of a failed call.
py::object vectorcall(PyObject* callable, PyObject** arguments, std::size_t count, PyObject* keyword_names);
py::object vectorcall_method(PyObject* name, PyObject** arguments, std::size_t count, PyObject* keyword_names);

}  // namespace detail

// `callable(arguments...)`
template <PythonReference... Arguments>
py::object call_function(py::handle callable, const Arguments&... arguments) {
    PyObject* stack[] = {nullptr, arguments.ptr()...};
    return detail::vectorcall(callable.ptr(), stack + 1, sizeof...(Arguments), nullptr);
}

// `callable(positional..., k1=v1, k2=v2, ...)` for `keyword_names` (k1, k2, ...), a tuple of interned
// names made once per call site: the last arguments are the keywords' values, in the tuple's order.
template <PythonReference... Arguments>
py::object call_function_with_keywords(py::handle callable, py::handle keyword_names, const Arguments&... arguments) {
    PyObject* stack[] = {nullptr, arguments.ptr()...};
    return detail::vectorcall(callable.ptr(), stack + 1, sizeof...(Arguments), keyword_names.ptr());
}

// `self.name(arguments...)`: the method is looked up as Python looks it up, but not bound to a new object.
template <PythonReference... Arguments>
py::object call_method(py::handle self, py::handle name, const Arguments&... arguments) {
    PyObject* stack[] = {nullptr, self.ptr(), arguments.ptr()...};
    return detail::vectorcall_method(name.ptr(), stack + 1, 1 + sizeof...(Arguments), nullptr);
}

// `self.name(positional..., k1=v1, ...)`, keywords as for `call_function_with_keywords`.
template <PythonReference... Arguments>
py::object call_method_with_keywords(py::handle self, py::handle name, py::handle keyword_names,
                                     const Arguments&... arguments) {
    PyObject* stack[] = {nullptr, self.ptr(), arguments.ptr()...};
    return detail::vectorcall_method(name.ptr(), stack + 1, 1 + sizeof...(Arguments), keyword_names.ptr());
}

}  // namespace tessaro
