// The imports that bind a module's globals while it initialises.
#include "runtime/imports.h"

namespace tessaro {

void bind_import(py::module_ module, py::handle global_name, const char* module_name) {
    module.attr(global_name) = py::module_::import(module_name);
}

void bind_from_package(py::module_ module, const char* submodule, const char* name) {
    py::str imported_name(name);
    py::tuple fromlist = py::make_tuple(imported_name);
    py::str submodule_name(submodule);
    PyObject* source = PyImport_ImportModuleLevelObject(submodule_name.ptr(), module.attr("__dict__").ptr(), nullptr,
                                                        fromlist.ptr(), 1);
    if (!source) {
        throw py::error_already_set();
    }
    auto source_module = py::reinterpret_steal<py::object>(source);
    PyObject* value = PyObject_GetAttr(source, imported_name.ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", imported_name.ptr());
        throw py::error_already_set();
    }
    module.attr(imported_name) = py::reinterpret_steal<py::object>(value);
}

}  // namespace tessaro
