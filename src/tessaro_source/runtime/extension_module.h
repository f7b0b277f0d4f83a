// The multi-phase module definition that both extension modules share.
#pragma once

#include <concepts>
#include <memory>

#include "runtime/callable.h"
#include "runtime/module_guard.h"

namespace tessaro {

// Binds the module's globals in order; raises (py::error_already_set) to fail the import.
using PopulateModule = void (*)(const ModuleSetup& setup, py::module_ module);

// A new table of the module's names, not yet interned (module_state.h).
using MakeNameTable = std::unique_ptr<RuntimeNames> (*)();

// The Py_mod_exec work: a fresh state (with the table that `make_names` makes) and method type for the
// module, then `populate`. A failure leaves the guard as it was before, so that a later import can try again.
int execute_module(ModuleGuard& guard, PyObject* module, MakeNameTable make_names, PopulateModule populate) noexcept;

// `PyInit_<name>` returns `ExtensionModule<name, Names, populate>::init()`, where `Names` is the module's
// table of names, derived from those of the floors below it. The module object keeps no state
// of its own: its methods own what they read (module_state.h), and the guard is the only thing kept
// per process. CPython would drop a module's own state anyway when a create slot hands back an
// existing module, which is exactly what a re-import does.
template <const char* ShortName, std::derived_from<RuntimeNames> Names, PopulateModule Populate>
class ExtensionModule {
public:
    static PyObject* init() noexcept { return PyModuleDef_Init(&definition_); }

private:
    static std::unique_ptr<RuntimeNames> make_names() { return std::make_unique<Names>(); }
    static PyObject* create(PyObject* spec, PyModuleDef*) noexcept { return guarded_create(guard_, spec); }
    static int exec(PyObject* module) noexcept { return execute_module(guard_, module, make_names, Populate); }

    static inline ModuleGuard guard_{ShortName};
    static inline PyModuleDef_Slot slots_[] = {
        {Py_mod_create, reinterpret_cast<void*>(&create)},
        {Py_mod_exec, reinterpret_cast<void*>(&exec)},
        {0, nullptr},
    };
    static inline PyModuleDef definition_ = {
        PyModuleDef_HEAD_INIT, ShortName, nullptr, 0, nullptr, slots_, nullptr, nullptr, nullptr,
    };
};

}  // namespace tessaro
