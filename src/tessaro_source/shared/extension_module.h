// The multi-phase module definition that both extension modules share.
#pragma once

#include "shared/module_guard.h"
#include "shared/module_state.h"

namespace tessaro {

// Binds the module's globals in order; raises (py::error_already_set) to fail the import.
using PopulateModule = void (*)(ModuleState& state, py::module_ module);

// The Py_mod_exec work: module state first, then `populate`; a failure undoes both.
int execute_module(ModuleGuard& guard, ModuleState& state, PyObject* module, PopulateModule populate) noexcept;
int traverse_module_state(ModuleState& state, visitproc visit, void* arg) noexcept;
void clear_module_state(ModuleState& state) noexcept;

// `PyInit_<name>` returns `ExtensionModule<name, populate>::init()`. The module state lives here
// rather than in the module object: CPython drops a module's own state when a create slot hands back
// an existing module, which is exactly what a re-import does.
template <const char* ShortName, PopulateModule Populate>
class ExtensionModule {
public:
    static PyObject* init() noexcept { return PyModuleDef_Init(&definition_); }

private:
    static PyObject* create(PyObject* spec, PyModuleDef*) noexcept { return guarded_create(guard_, spec); }
    static int exec(PyObject* module) noexcept { return execute_module(guard_, state_, module, Populate); }
    static int traverse(PyObject*, visitproc visit, void* arg) noexcept {
        return traverse_module_state(state_, visit, arg);
    }
    static int clear(PyObject*) noexcept {
        clear_module_state(state_);
        return 0;
    }
    static void free(void*) noexcept { clear_module_state(state_); }

    static inline ModuleGuard guard_{ShortName};
    static inline ModuleState state_;
    static inline PyModuleDef_Slot slots_[] = {
        {Py_mod_create, reinterpret_cast<void*>(&create)},
        {Py_mod_exec, reinterpret_cast<void*>(&exec)},
        {0, nullptr},
    };
    static inline PyModuleDef definition_ = {
        PyModuleDef_HEAD_INIT, ShortName, nullptr, 0, nullptr, slots_, &traverse, &clear, &free,
    };
};

}  // namespace tessaro
