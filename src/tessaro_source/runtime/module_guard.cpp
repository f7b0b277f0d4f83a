// One interpreter, one initialisation, and the same module object on every later import.
#include "runtime/module_guard.h"

namespace tessaro {
namespace {

[[gnu::cold, gnu::noinline]] bool refuse_interpreter_change() {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return false;
}

// The key under which the guard marks the interpreter that it belongs to. The interpreter's dict
// dies with it: an interpreter that a finalised and re-initialised runtime starts may have the same
// id, but it lacks the mark, and the module of the old one is dead.
PyObject* interpreter_mark(const ModuleGuard& guard) {
    return PyUnicode_FromFormat("tessaro.%s module guard", guard.short_name);
}

// 1: `interpreter` carries the guard's mark, 0: it does not; -1 with an error set.
int mark_interpreter(const ModuleGuard& guard, PyInterpreterState* interpreter, bool set) {
    PyObject* dict = PyInterpreterState_GetDict(interpreter);
    if (!dict) {
        PyErr_SetString(PyExc_ImportError, "the interpreter has no dict to record this module's initialisation");
        return -1;
    }
    PyObject* key = interpreter_mark(guard);
    if (!key) {
        return -1;
    }
    const int result = set ? (PyDict_SetItem(dict, key, Py_True) == 0 ? 1 : -1) : PyDict_Contains(dict, key);
    Py_DECREF(key);
    return result;
}

bool check_single_interpreter(ModuleGuard& guard) {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const long long current = PyInterpreterState_GetID(interpreter);
    if (current == -1) {
        return false;
    }
    if (guard.interpreter_id == -1) {
        if (mark_interpreter(guard, interpreter, true) < 0) {
            return false;
        }
        guard.interpreter_id = current;
        return true;
    }
    if (guard.interpreter_id != current) {
        return refuse_interpreter_change();
    }
    const int marked = mark_interpreter(guard, interpreter, false);
    if (marked < 0) {
        return false;
    }
    return marked == 1 || refuse_interpreter_change();
}

// Another name would give the one module object a second identity: its spec, then a reload, would
// rename it.
bool check_import_name(const ModuleGuard& guard, PyObject* spec) {
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) {
        return false;
    }
    const int same = PyObject_RichCompareBool(name, guard.import_name, Py_EQ);
    if (same == 0) {
        PyObject* message = PyUnicode_FromFormat(
            "cannot import %R: this extension module is already initialised as %R, and can be loaded only once "
            "per process",
            name, guard.import_name);
        if (message) {
            PyErr_SetImportError(message, name, nullptr);
            Py_DECREF(message);
        }
    }
    Py_DECREF(name);
    return same == 1;
}

// Copies `spec.<from>` to the module's `<to>`; a None value is copied only when `allow_none`.
bool copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from, const char* to, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    int result = 0;
    if (allow_none || value != Py_None) {
        result = PyDict_SetItemString(module_dict, to, value);
    }
    Py_DECREF(value);
    return result == 0;
}

// Registers the module under its name unless that name is taken; says whether it registered it.
bool register_in_sys_modules(PyObject* module, bool& registered) {
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) {
        return false;
    }
    PyObject* modules = PyImport_GetModuleDict();
    const int present = PyDict_Contains(modules, name);
    registered = present == 0;
    const int result = present < 0 ? -1 : (registered ? PyDict_SetItem(modules, name, module) : 0);
    Py_DECREF(name);
    return result == 0;
}

void unregister_from_sys_modules(PyObject* module) {
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) {
        PyErr_Clear();
        return;
    }
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemWithError(modules, name) == module) {
        PyDict_DelItem(modules, name);
    }
    PyErr_Clear();
    Py_DECREF(name);
}

}  // namespace

PyObject* guarded_create(ModuleGuard& guard, PyObject* spec) noexcept {
    if (!check_single_interpreter(guard)) {
        return nullptr;
    }
    if (guard.module) {
        if (!check_import_name(guard, spec)) {
            return nullptr;
        }
        // CPython sets the state pointer of a module that a create slot returns to null, then gives
        // it a new block when the module executes: the old block would be lost on every re-import.
        PyMem_Free(PyModule_GetState(guard.module));
        return Py_NewRef(guard.module);
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) {
        return nullptr;
    }
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module);
    if (!copy_spec_attribute(spec, dict, "loader", "__loader__", true) ||
        !copy_spec_attribute(spec, dict, "origin", "__file__", true) ||
        !copy_spec_attribute(spec, dict, "parent", "__package__", true) ||
        !copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

ExecStart begin_exec(ModuleGuard& guard, PyObject* module) noexcept {
    if (guard.module) {
        if (guard.module == module) {
            return ExecStart::already_initialised;
        }
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     guard.short_name);
        return ExecStart::refused;
    }
    guard.import_name = PyModule_GetNameObject(module);
    if (!guard.import_name) {
        return ExecStart::refused;
    }
    guard.module = Py_NewRef(module);
    if (!register_in_sys_modules(module, guard.registered_module)) {
        abandon_exec(guard);
        return ExecStart::refused;
    }
    return ExecStart::fresh;
}

void abandon_exec(ModuleGuard& guard) noexcept {
    if (guard.module && guard.registered_module) {
        // Keep the error that made the initialisation fail.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        unregister_from_sys_modules(guard.module);
        PyErr_Restore(type, value, traceback);
    }
    guard.registered_module = false;
    Py_CLEAR(guard.module);
    Py_CLEAR(guard.import_name);
}

}  // namespace tessaro
