// Printing configuration lines through the built-in print, one call per line.
#pragma once

#include <initializer_list>

#include "runtime/callable.h"

namespace tessaro {

// Prints the parts, each converted as by str(), joined with nothing between them.
void print_line(const Call& call, std::initializer_list<py::handle> parts);

// Prints `text`, a str, as one line.
void print_text(const Call& call, py::handle text);

}  // namespace tessaro
