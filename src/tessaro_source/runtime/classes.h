// Creating a class as a class statement does: bases resolved, metaclass chosen, `__prepare__` used.
#pragma once

#include <span>

#include "runtime/callable.h"

namespace tessaro {

struct ClassSpec {
    const char* name;
    const char* doc;                      // nullptr: no docstring
    std::span<const MethodSpec> methods;  // in definition order
};

// `class <name>(base): <methods>` in `module`; the methods may use zero-argument super().
py::object create_class(const ModuleSetup& setup, PyObject* module, const ClassSpec& spec, py::handle base);

}  // namespace tessaro
