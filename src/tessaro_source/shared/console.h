// Printing configuration lines through the built-in print, one call per line.
#pragma once

#include <initializer_list>

#include "shared/callable.h"

namespace tessaro {

// Prints the parts, each converted as by str(), joined with nothing between them.
void print_line(const Call& call, std::initializer_list<py::handle> parts);

}  // namespace tessaro
