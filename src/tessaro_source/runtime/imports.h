// The imports that bind a module's globals while it initialises.
#pragma once

#include "runtime/module_state.h"

namespace tessaro {

// `import <module_name>` bound as the global `<global_name>`.
void bind_import(py::module_ module, py::handle global_name, const char* module_name);

// `from .<submodule> import <name>` relative to the module's own package, bound as `<name>`.
void bind_from_package(py::module_ module, const char* submodule, const char* name);

}  // namespace tessaro
