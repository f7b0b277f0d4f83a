// Initialising an extension module's state and globals, and undoing it when that fails.
#include "shared/extension_module.h"

#include "shared/callable.h"
#include "shared/errors.h"

namespace tessaro {
namespace {

void prepare_state(ModuleState& state, PyObject* module) {
    if (!state.names.intern()) {
        throw py::error_already_set();
    }
    state.builtins = PyImport_ImportModule("builtins");
    if (!state.builtins) {
        throw py::error_already_set();
    }
    state.function_type = create_function_type(state, module);
    if (!state.function_type) {
        throw py::error_already_set();
    }
    // `python -O` turns assertions off for the whole process, as it does for Python code.
    py::object flags = py::module_::import("sys").attr("flags");
    state.assertions_enabled = flags.attr("optimize").cast<int>() == 0;
}

}  // namespace

int execute_module(ModuleGuard& guard, ModuleState& state, PyObject* module, PopulateModule populate) noexcept {
    switch (begin_exec(guard, module)) {
        case ExecStart::already_initialised:
            return 0;
        case ExecStart::refused:
            return -1;
        case ExecStart::fresh:
            break;
    }
    try {
        prepare_state(state, module);
        populate(state, py::reinterpret_borrow<py::module_>(module));
        return 0;
    } catch (...) {
        set_python_error_from_current_exception();
    }
    clear_module_state(state);
    abandon_exec(guard);
    return -1;
}

int traverse_module_state(ModuleState& state, visitproc visit, void* arg) noexcept {
    Py_VISIT(state.function_type);
    Py_VISIT(state.builtins);
    return 0;
}

void clear_module_state(ModuleState& state) noexcept {
    state.names.clear();
    Py_CLEAR(state.builtins);
    PyObject* function_type = reinterpret_cast<PyObject*>(state.function_type);
    state.function_type = nullptr;
    Py_XDECREF(function_type);
}

}  // namespace tessaro
