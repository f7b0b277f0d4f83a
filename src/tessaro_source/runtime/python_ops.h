// Python's operators on objects, as the method bodies use them (errors become C++ exceptions).
#pragma once

#include <initializer_list>

#include <pybind11/pybind11.h>

namespace tessaro {

namespace py = pybind11;

// Takes a new reference from the C API, or throws the error it set.
inline py::object steal_or_throw(PyObject* result) {
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

inline py::object add(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object subtract(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object multiply(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object true_divide(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
inline py::object in_place_true_divide(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_InPlaceTrueDivide(a.ptr(), b.ptr()));
}
inline py::object floor_divide(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
inline py::object greater_or_equal(py::handle a, py::handle b) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GE));
}

// `a <op> b` for a rich comparison `op` (Py_EQ, Py_GT, ...), as Python's `bool(a <op> b)`.
inline bool compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// `item in container`
inline bool contains(py::handle container, py::handle item) {
    const int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// `bool(value)`
inline bool is_true(py::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth == 1;
}

// `"".join(str(part) for part in parts)`
inline py::str joined(std::initializer_list<py::handle> parts) {
    py::list texts;
    for (py::handle part : parts) {
        texts.append(py::str(part));
    }
    return py::reinterpret_steal<py::str>(steal_or_throw(PyUnicode_Join(py::str().ptr(), texts.ptr())).release());
}

// An integer-like value (an array dimension, a count) as a size.
inline Py_ssize_t as_size(py::handle value) {
    const Py_ssize_t size = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return size;
}

}  // namespace tessaro
