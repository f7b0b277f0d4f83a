// One interpreter, one initialisation, and the same module object on every later import.
#pragma once

#include <Python.h>

namespace tessaro {

struct ModuleGuard {
    const char* short_name;           // "detection", for the re-initialisation message
    PyObject* module = nullptr;       // strong; set once initialisation has begun
    PyObject* import_name = nullptr;  // strong: the name `module` was initialised under
    bool registered_module = false;   // this initialisation put the module into sys.modules
    long long interpreter_id = -1;
};

// The Py_mod_create slot: refuses a second interpreter (also one that a finalised and re-initialised
// runtime started), and an import of the initialised module under another name; hands back the
// existing module if there is one, else makes a new module object from the import spec.
PyObject* guarded_create(ModuleGuard& guard, PyObject* spec) noexcept;

enum class ExecStart { fresh, already_initialised, refused };

// Start of the Py_mod_exec slot. `refused` leaves a Python error set.
ExecStart begin_exec(ModuleGuard& guard, PyObject* module) noexcept;

// A failed initialisation leaves nothing behind, so a later import can try again.
void abandon_exec(ModuleGuard& guard) noexcept;

}  // namespace tessaro
