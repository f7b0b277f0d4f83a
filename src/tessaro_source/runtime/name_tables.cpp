// Interning the entries of the name tables.
#include "runtime/name_tables.h"

namespace tessaro::name_tables {

bool intern(py::handle& member, const char* text) {
    member = py::handle(PyUnicode_InternFromString(text));
    return static_cast<bool>(member);
}

bool intern_tuple(py::handle& tuple, std::initializer_list<py::handle> keyword_names) {
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(keyword_names.size()));
    if (!names) {
        return false;
    }
    Py_ssize_t index = 0;
    for (py::handle name : keyword_names) {
        PyTuple_SET_ITEM(names, index++, Py_NewRef(name.ptr()));
    }
    tuple = py::handle(names);
    return true;
}

void release(py::handle& member) noexcept {
    if (member) {
        member.dec_ref();
        member = py::handle();
    }
}

}  // namespace tessaro::name_tables
