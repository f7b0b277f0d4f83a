// Python statements that a method body runs as Python runs them: `with`, and reading a whole file.
#include "runtime/statements.h"

#include "runtime/errors.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"

namespace tessaro {
namespace {

// What `with` hands `__exit__` for an exception: its type, itself and its traceback (None when the
// error was raised in C code and never passed through a Python frame). True: the exception is suppressed.
bool exit_with_exception(const py::object& exit, const py::error_already_set& error) {
    py::object traceback = py::none();
    if (PyObject* frames = PyException_GetTraceback(error.value().ptr())) {
        traceback = py::reinterpret_steal<py::object>(frames);
    }
    try {
        return is_true(call_function(exit, error.type(), error.value(), traceback));
    } catch (py::error_already_set& raised_by_exit) {
        // As in a `with` block, an error of `__exit__` itself carries the one it was handling.
        if (raised_by_exit.value().ptr() != error.value().ptr()) {
            PyException_SetContext(raised_by_exit.value().ptr(), error.value().inc_ref().ptr());
        }
        throw;
    }
}

}  // namespace

void with_context(const Call& call, py::handle manager, const std::function<void(py::handle)>& body) {
    const RuntimeNames& names = call.names();
    py::object enter = py::getattr(manager, names.dunder_enter);
    py::object exit = py::getattr(manager, names.dunder_exit);
    py::object entered = call_function(enter);
    try {
        body(entered);
    } catch (py::error_already_set& error) {
        if (!exit_with_exception(exit, error)) {
            throw;
        }
        return;
    } catch (...) {
        // A C++ error becomes the Python one it stands for, so that `__exit__` sees what the statement would.
        set_python_error_from_current_exception();
        py::error_already_set error;
        if (!exit_with_exception(exit, error)) {
            throw error;
        }
        return;
    }
    call_function(exit, py::none(), py::none(), py::none());
}

void read_file_into(const Call& call, py::handle path, py::handle target, py::handle attribute) {
    const RuntimeNames& names = call.names();
    py::object file = call_function(call.builtin(names.open), path, names.read_binary);
    with_context(call, file,
                 [&](py::handle opened) { py::setattr(target, attribute, call_method(opened, names.read)); });
}

}  // namespace tessaro
