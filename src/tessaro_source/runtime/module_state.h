// What the method bodies of one extension module read at call time: interned names, builtins, flags.
#pragma once

#include "runtime/names.h"

namespace tessaro {

// Every method object of a module holds a reference to the object that owns its state (see
// `new_module_state`), so the state lives as long as the last method that may read it: a failed
// import or a dropped module object never pulls it from under a method that survives.
struct ModuleState {
    Names names;
    PyObject* builtins = nullptr;    // the builtins module: `print`, `open`, `super` at call time
    bool assertions_enabled = true;  // false under `python -O`, read once at import

    ModuleState() = default;
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;
    ~ModuleState();
};

// A new state, ready for use, inside the Python object that owns it (freed with its last reference).
py::object new_module_state();

// The state inside an owner made by `new_module_state`.
ModuleState& module_state_of(py::handle owner) noexcept;

}  // namespace tessaro
