// What one extension module keeps for its whole life: interned names and the types it created.
#pragma once

#include <string>

#include "shared/names.h"

namespace tessaro {

struct ModuleState {
    Names names;
    PyTypeObject* function_type = nullptr;  // the method type (callable.h), made per module
    std::string function_type_name;         // outlives the type, whatever CPython does with the spec's name
    PyObject* builtins = nullptr;           // the builtins module: `print`, `open`, `super` at call time
    bool assertions_enabled = true;         // false under `python -O`, read once at import
};

}  // namespace tessaro
