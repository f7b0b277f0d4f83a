// Printing configuration lines through the built-in print, one call per line.
#include "runtime/console.h"

#include "runtime/python_calls.h"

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
    print_text(call, py::reinterpret_steal<py::str>(line));
}

void print_text(const Call& call, py::handle text) { call_function(call.builtin(call.names().print), text); }

}  // namespace tessaro
