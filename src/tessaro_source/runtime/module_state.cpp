// The shared state of one extension module's methods, in a reference-counted owner.
#include "runtime/module_state.h"

#include <memory>
#include <utility>

namespace tessaro {
namespace {

constexpr const char* capsule_name = "tessaro.module_state";

// Runs when the last method object or module initialisation lets go; the GIL is held.
void free_state(PyObject* owner) noexcept {
    delete static_cast<ModuleState*>(PyCapsule_GetPointer(owner, capsule_name));
}

}  // namespace

ModuleState::~ModuleState() {
    if (table) {
        table->clear();
    }
    Py_CLEAR(builtins);
}

py::object new_module_state(std::unique_ptr<RuntimeNames> table) {
    auto state = std::make_unique<ModuleState>();
    state->table = std::move(table);
    if (!state->table->intern()) {
        throw py::error_already_set();
    }
    state->builtins = PyImport_ImportModule("builtins");
    if (!state->builtins) {
        throw py::error_already_set();
    }
    // `python -O` turns assertions off for the whole process, as it does for Python code.
    py::object flags = py::module_::import("sys").attr("flags");
    state->assertions_enabled = flags.attr("optimize").cast<int>() == 0;

    PyObject* owner = PyCapsule_New(state.get(), capsule_name, free_state);
    if (!owner) {
        throw py::error_already_set();
    }
    state.release();
    return py::reinterpret_steal<py::object>(owner);
}

ModuleState& module_state_of(py::handle owner) noexcept {
    return *static_cast<ModuleState*>(PyCapsule_GetPointer(owner.ptr(), capsule_name));
}

}  // namespace tessaro
