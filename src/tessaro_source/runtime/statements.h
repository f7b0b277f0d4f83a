// Python statements that a method body runs as Python runs them: `with`, and reading a whole file.
#pragma once

#include <functional>

#include "runtime/callable.h"

namespace tessaro {

// `with manager as entered: body(entered)`, as the statement runs it: `__exit__` gets the exception that
// `body` raised (and may suppress it), or three Nones.
void with_context(const Call& call, py::handle manager, const std::function<void(py::handle)>& body);

// `with open(path, "rb") as file: target.<attribute> = file.read()`, with the built-in `open`: the file is
// read with one `read()`, and closed also when reading or storing fails.
void read_file_into(const Call& call, py::handle path, py::handle target, py::handle attribute);

}  // namespace tessaro
