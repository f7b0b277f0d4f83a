// Initialising an extension module's globals, and undoing what a failed initialisation did.
#include "runtime/extension_module.h"

#include "runtime/errors.h"

namespace tessaro {

int execute_module(ModuleGuard& guard, PyObject* module, MakeNameTable make_names, PopulateModule populate) noexcept {
    switch (begin_exec(guard, module)) {
        case ExecStart::already_initialised:
            return 0;
        case ExecStart::refused:
            return -1;
        case ExecStart::fresh:
            break;
    }
    try {
        py::object state_owner = new_module_state(make_names());
        const ModuleSetup setup{state_owner, module_state_of(state_owner), create_function_type(module)};
        populate(setup, py::reinterpret_borrow<py::module_>(module));
        return 0;
    } catch (...) {
        set_python_error_from_current_exception();
    }
    abandon_exec(guard);
    return -1;
}

}  // namespace tessaro
