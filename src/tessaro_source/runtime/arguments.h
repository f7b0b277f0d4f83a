// Argument binding for the method type: positions, keywords, defaults, exact type checks.
#pragma once

#include <cstddef>
#include <span>

#include <pybind11/pybind11.h>

namespace tessaro {

// How a parameter's value is tested (and for floats converted) before a body runs.
enum class ArgumentCheck { any, str, str_or_none, bytes, bytes_or_none, list, int_exact, to_float };

struct Parameter {
    const char* name;
    const char* annotation = nullptr;  // nullptr: no annotation (self)
    ArgumentCheck check = ArgumentCheck::any;
};

// Binds vectorcall arguments onto `parameter_names` (a tuple of interned str), filling the rest from
// `defaults` (a tuple aligned with the last parameters, or null). On success `bound` holds one new
// reference per parameter; on failure a TypeError is set and `bound` holds nothing.
bool bind_arguments(const char* function_name, PyObject* parameter_names, PyObject* defaults, PyObject* const* args,
                    std::size_t nargsf, PyObject* kwnames, PyObject** bound);

// Tests the bound values against their declared types in parameter order and converts floats in
// place. On failure a TypeError is set (the references in `bound` stay owned by the caller).
bool check_arguments(std::span<const Parameter> parameters, PyObject** bound);

}  // namespace tessaro
