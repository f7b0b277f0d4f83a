// The constructors: reading a model, or finding and building an engine file, then handing its bytes to `initialize`.
#include "engines/model_source.h"

#include <initializer_list>
#include <string_view>

#include "runtime/errors.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"
#include "engines/trt_engine.h"

namespace tessaro {
namespace {

// `with open(path, "rb") as file: self.<attribute> = file.read()`
void read_file_into(const Call& call, py::handle path, py::handle attribute) {
    const Names& names = call.names();
    py::object file = call_function(call.builtin(names.open), path, names.read_binary);
    with_context(call, file,
                 [&](py::handle opened) { py::setattr(call.self(), attribute, call_method(opened, names.read)); });
}

py::str joined(std::initializer_list<py::handle> parts) {
    py::list texts;
    for (py::handle part : parts) {
        texts.append(py::str(part));
    }
    return py::reinterpret_steal<py::str>(steal_or_throw(PyUnicode_Join(py::str().ptr(), texts.ptr())).release());
}

[[noreturn]] void raise_file_not_found(std::initializer_list<py::handle> message_parts) {
    PyErr_SetObject(PyExc_FileNotFoundError, joined(message_parts).ptr());
    throw py::error_already_set();
}

// The ONNX model and the engine file that a TensorRT class's `model_path` stands for.
struct ModelPaths {
    py::object onnx_path;
    py::object engine_path;
};

Py_ssize_t length_of(const py::str& text) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) {
        throw py::error_already_set();
    }
    return length;
}

Py_UCS4 character_at(const py::str& text, Py_ssize_t index) {
    const Py_UCS4 character = PyUnicode_ReadChar(text.ptr(), index);
    if (character == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return character;
}

// Whether `path` ends with `extension`, letters compared without regard to case.
bool has_extension(const py::str& path, std::string_view extension) {
    const Py_ssize_t length = length_of(path);
    const auto extension_length = static_cast<Py_ssize_t>(extension.size());
    if (length < extension_length) {
        return false;
    }
    for (Py_ssize_t i = 0; i < extension_length; ++i) {
        const Py_UCS4 character = character_at(path, length - extension_length + i);
        const auto wanted = static_cast<Py_UCS4>(extension[static_cast<std::size_t>(i)]);
        const Py_UCS4 lowered = (character >= 'A' && character <= 'Z') ? character + ('a' - 'A') : character;
        if (lowered != wanted) {
            return false;
        }
    }
    return true;
}

// `path` with its last `extension_length` characters replaced by `extension`.
py::object with_extension(const py::str& path, std::size_t extension_length, const char* extension) {
    const Py_ssize_t stem_length = length_of(path) - static_cast<Py_ssize_t>(extension_length);
    py::object stem = steal_or_throw(PyUnicode_Substring(path.ptr(), 0, stem_length));
    return steal_or_throw(PyUnicode_Concat(stem.ptr(), py::str(extension).ptr()));
}

// Only the final extension tells the two apart, so that folders named like models stay as they are.
ModelPaths model_paths_from(py::handle model_path) {
    if (!PyUnicode_Check(model_path.ptr())) {
        PyErr_Format(PyExc_TypeError, "model_path must be a str, not %.200s", Py_TYPE(model_path.ptr())->tp_name);
        throw py::error_already_set();
    }
    auto path = py::reinterpret_borrow<py::str>(model_path);
    constexpr std::string_view onnx_extension = ".onnx";
    constexpr std::string_view engine_extension = ".trt";
    if (has_extension(path, onnx_extension)) {
        return {path, with_extension(path, onnx_extension.size(), ".trt")};
    }
    if (has_extension(path, engine_extension)) {
        return {with_extension(path, engine_extension.size(), ".onnx"), path};
    }
    return {path, path};
}

void build_engine(const Call& call, const ModelPaths& paths, const EngineBuildShape& shape) {
    const Names& names = call.names();
    py::object build = py::getattr(call.global(names.px), names.onnx_to_trt_fixed_shape);
    call_function_with_keywords(build, names.engine_build_keywords, paths.onnx_path, paths.engine_path,
                                py::make_tuple(shape.batch, shape.channels, shape.height, shape.width), names.tf32);
}

// Finds the engine file (building it from the ONNX model beside it when only that exists), stores
// its path as `model_path` and its contents as `model_bytes`; returns the two paths.
ModelPaths resolve_engine_file(const Call& call, const EngineBuildShape& build_shape) {
    const Names& names = call.names();
    py::handle self = call.self();
    const ModelPaths paths = model_paths_from(self.attr(names.model_path));
    if (!is_true(path_exists(call, paths.engine_path))) {
        if (!is_true(path_exists(call, paths.onnx_path))) {
            raise_file_not_found({py::str("Model file not found: onnx: "), paths.onnx_path, py::str(":"),
                                  path_exists(call, paths.onnx_path), py::str(", trt: "), paths.engine_path,
                                  py::str(":"), path_exists(call, paths.engine_path)});
        }
        // TensorRT builds for the current device: an engine built on another would not load on the object's.
        on_device(call, [&] { build_engine(call, paths, build_shape); });
    }
    self.attr(names.model_path) = paths.engine_path;
    py::object engine_path = self.attr(names.model_path);
    if (!is_true(path_exists(call, engine_path))) {
        raise_file_not_found({py::str("Model file not found: "), engine_path});
    }
    read_file_into(call, engine_path, names.model_bytes);
    return paths;
}

void call_initialize(const Call& call) {
    const Names& names = call.names();
    py::handle self = call.self();
    py::object initialize = py::getattr(self, names.initialize);
    // Read one by one: C++ leaves the order of a call's arguments open, Python reads them left to right.
    py::object model_bytes = py::getattr(self, names.model_bytes);
    py::object device = py::getattr(self, names.device);
    py::object device_id = py::getattr(self, names.device_id);
    call_function(initialize, model_bytes, device, device_id);
}

void call_base_constructor(const Call& call) {
    call_method(call.zero_argument_super(), call.names().dunder_init, call.argument(1), call.argument(2),
                call.argument(3));
}

bool reads_model_file(const Call& call) {
    const Names& names = call.names();
    py::handle self = call.self();
    return self.attr(names.model_bytes).is_none() && !self.attr(names.model_path).is_none();
}

}  // namespace

py::object path_exists(const Call& call, py::handle path) {
    const Names& names = call.names();
    return call_method(py::getattr(call.global(names.os), names.path), names.exists, path);
}

py::object construct_from_onnx_model(const Call& call) {
    const Names& names = call.names();
    py::handle self = call.self();
    call_base_constructor(call);
    if (reads_model_file(call)) {
        read_file_into(call, self.attr(names.model_path), names.model_bytes);
    }
    if (call.state().assertions_enabled && self.attr(names.model_bytes).is_none()) {
        throw_python_error(PyExc_AssertionError, "model_bytes must be provided if model_path is not specified");
    }
    call_initialize(call);
    return py::none();
}

py::object construct_from_engine(const Call& call, const EngineBuildShape& build_shape) {
    const Names& names = call.names();
    py::handle self = call.self();
    call_base_constructor(call);
    if (!reads_model_file(call)) {
        call_initialize(call);
        return py::none();
    }
    const ModelPaths paths = resolve_engine_file(call, build_shape);
    // `initialize` receives only bytes; an engine that TensorRT refuses is then reported by its file, with the
    // ONNX model it is rebuilt from (none where the path is taken as the engine itself).
    py::object engine_path = self.attr(names.model_path);
    py::object onnx_path = paths.onnx_path.is(paths.engine_path) ? py::none() : paths.onnx_path;
    const EngineFileScope engine_file(engine_path, onnx_path, self.attr(names.model_bytes));
    call_initialize(call);
    return py::none();
}

}  // namespace tessaro
