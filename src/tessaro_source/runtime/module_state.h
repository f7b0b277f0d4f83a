// What the method bodies of one extension module read at call time: interned names, builtins, flags.
#pragma once

#include <concepts>
#include <memory>

#include "runtime/names.h"

namespace tessaro {

// Every method object of a module holds a reference to the object that owns its state (see
// `new_module_state`), so the state lives as long as the last method that may read it: a failed
// import or a dropped module object never pulls it from under a method that survives.
struct ModuleState {
    // The module's table: the runtime's names, extended by the floors above (name_tables.h).
    std::unique_ptr<RuntimeNames> table;
    PyObject* builtins = nullptr;    // the builtins module: `print`, `open`, `super` at call time
    bool assertions_enabled = true;  // false under `python -O`, read once at import

    ModuleState() = default;
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;
    ~ModuleState();

    // The part of the table that one floor declared; the module made the table of its own type, which derives
    // from every floor's.
    template <std::derived_from<RuntimeNames> Table = RuntimeNames>
    const Table& names() const {
        return static_cast<const Table&>(*table);
    }
};

// A new state, ready for use, with `table` interned, inside the Python object that owns it (freed with its last
// reference).
py::object new_module_state(std::unique_ptr<RuntimeNames> table);

// The state inside an owner made by `new_module_state`.
ModuleState& module_state_of(py::handle owner) noexcept;

}  // namespace tessaro
