// Printing configuration lines through the built-in print, one call per line.
#include "runtime/console.h"

#include "runtime/python_calls.h"
#include "runtime/python_ops.h"

namespace tessaro {

void print_line(const Call& call, std::initializer_list<py::handle> parts) { print_text(call, joined(parts)); }

void print_text(const Call& call, py::handle text) { call_function(call.builtin(call.names().print), text); }

}  // namespace tessaro
