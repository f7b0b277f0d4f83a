// The method type: native method bodies presented as functions that bind like Python functions.
#pragma once

#include <cstddef>
#include <span>

#include "runtime/arguments.h"
#include "runtime/module_state.h"

namespace tessaro {

// A default value as a method declares it.
struct DefaultValue {
    enum class Kind { none, text, integer } kind;
    const char* text = nullptr;
    long integer = 0;

    static constexpr DefaultValue none_value() { return {Kind::none}; }
    static constexpr DefaultValue of(const char* value) { return {Kind::text, value}; }
    static constexpr DefaultValue of(long value) { return {Kind::integer, nullptr, value}; }
};

class Call;
using MethodBody = py::object (*)(const Call&);

// Everything a class statement's `def` would fix: parameters, defaults, annotations, docstring, body.
struct MethodSpec {
    const char* name;
    std::span<const Parameter> parameters;   // `self` first
    std::span<const DefaultValue> defaults;  // for the last parameters; empty: `__defaults__` is None
    const char* return_annotation;
    const char* doc;  // nullptr: no docstring
    MethodBody body;
};

// The arguments of one call after binding, and what a body may reach: globals, builtins, names.
class Call {
public:
    Call(PyObject* function, PyObject* const* arguments) : function_(function), arguments_(arguments) {}

    py::handle self() const { return arguments_[0]; }
    py::handle argument(std::size_t index) const { return arguments_[index]; }

    // The names of the floor that `Table` belongs to (module_state.h).
    template <std::derived_from<RuntimeNames> Table = RuntimeNames>
    const Table& names() const {
        return state().names<Table>();
    }
    const ModuleState& state() const;
    // A module global read at call time, falling back to the builtins as Python code does.
    py::object global(py::handle name) const;
    py::object builtin(py::handle name) const;
    // `super()` inside a method: the class that defines it, bound to `self`.
    py::object zero_argument_super() const;

private:
    PyObject* function_;
    PyObject* const* arguments_;
};

// What one module's initialisation makes its method objects with: the state they share and their type.
struct ModuleSetup {
    py::object state_owner;  // owns `state` (module_state.h); every method object holds a reference
    ModuleState& state;
    py::object function_type;
};

// Creates the method type for `module`.
py::object create_function_type(PyObject* module);

// A new method object for `spec`, reading its globals from `module`, its defining class from
// `class_cell` (a cell filled when the class is created; may be null).
py::object make_function(const ModuleSetup& setup, const MethodSpec& spec, PyObject* module,
                         const char* qualname_prefix, PyObject* class_cell);

}  // namespace tessaro
