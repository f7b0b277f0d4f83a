// Printing configuration lines through the built-in print, one call per line.
#include "shared/console.h"

namespace tessaro {

void print_line(const Call& call, std::initializer_list<py::handle> parts) {
    py::list texts;
    for (py::handle part : parts) {
        texts.append(py::str(part));
    }
    PyObject* line = PyUnicode_Join(py::str().ptr(), texts.ptr());
    if (!line) {
        throw py::error_already_set();
    }
    call.builtin(call.names().print)(py::reinterpret_steal<py::str>(line));
}

}  // namespace tessaro
