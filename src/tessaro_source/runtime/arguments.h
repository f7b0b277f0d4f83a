// Argument binding for the method type: positions, keywords, defaults, exact type checks.
#pragma once

#include <cstddef>

#include "runtime/callable.h"

namespace tessaro {

// Binds vectorcall arguments onto `parameter_names` (a tuple of interned str), filling the rest from
// `defaults` (a tuple aligned with the last parameters, or null). On success `bound` holds one new
// reference per parameter; on failure a TypeError is set and `bound` holds nothing.
bool bind_arguments(const char* function_name, PyObject* parameter_names, PyObject* defaults,
                    PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** bound);

// Tests the bound values against their declared types in parameter order and converts floats in
// place. On failure a TypeError is set (the references in `bound` stay owned by the caller).
bool check_arguments(std::span<const Parameter> parameters, PyObject** bound);

}  // namespace tessaro
