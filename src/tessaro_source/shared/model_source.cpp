// The constructors: reading a model, then handing its bytes to `initialize`.
#include "shared/model_source.h"

#include "shared/errors.h"

namespace tessaro {
namespace {

// `with open(path, "rb") as file: self.<attribute> = file.read()`
void read_file_into(const Call& call, py::handle path, py::handle attribute) {
    const Names& names = call.names();
    py::object file = call.builtin(names.open)(path, "rb");
    py::object exit = file.attr(names.dunder_exit);
    py::object entered = file.attr(names.dunder_enter)();
    try {
        py::setattr(call.self(), attribute, entered.attr(names.read)());
    } catch (py::error_already_set& error) {
        if (!py::bool_(exit(error.type(), error.value(), error.trace()))) {
            throw;
        }
        return;
    }
    exit(py::none(), py::none(), py::none());
}

}  // namespace

py::object construct_from_onnx_model(const Call& call) {
    const Names& names = call.names();
    py::handle self = call.self();
    call.zero_argument_super().attr(names.dunder_init)(call.argument(1), call.argument(2), call.argument(3));
    if (self.attr(names.model_bytes).is_none() && !self.attr(names.model_path).is_none()) {
        read_file_into(call, self.attr(names.model_path), names.model_bytes);
    }
    if (call.state().assertions_enabled && self.attr(names.model_bytes).is_none()) {
        throw_python_error(PyExc_AssertionError, "model_bytes must be provided if model_path is not specified");
    }
    self.attr(names.initialize)(self.attr(names.model_bytes), self.attr(names.device), self.attr(names.device_id));
    return py::none();
}

}  // namespace tessaro
