// Engine files: which ONNX model and engine file a path stands for, whether they exist, how a refused engine file
// gets rebuilt, and which object's bytes were read from its engine file.
#include "engines/engine_files.h"

#include <string_view>
#include <vector>

#include "engines/engine_names.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"

namespace tessaro {
namespace {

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

// The constructors in progress that read an engine file, latest last: each entry lives on the stack of its
// constructor. Constructors on several threads end in any order. Touched only with the GIL held.
std::vector<const EngineFileRead*>& files_being_read() {
    static std::vector<const EngineFileRead*> reads;
    return reads;
}

}  // namespace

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

py::object path_exists(const Call& call, py::handle path) {
    const EngineNames& names = call.names<EngineNames>();
    return call_method(py::getattr(call.global(names.os), names.path), names.exists, path);
}

EngineFileRead::EngineFileRead(const Call& call, const ModelPaths& paths)
    : object_(call.self().ptr()),
      // A path that stands for itself twice has no ONNX model beside it.
      onnx_path_(paths.onnx_path.is(paths.engine_path) ? py::none() : paths.onnx_path) {
    files_being_read().push_back(this);
}

EngineFileRead::~EngineFileRead() { std::erase(files_being_read(), this); }

std::optional<EngineFile> engine_file_of(const Call& call, py::handle engine_bytes) {
    const EngineNames& names = call.names<EngineNames>();
    py::handle self = call.self();
    const std::vector<const EngineFileRead*>& reads = files_being_read();
    for (auto read = reads.rbegin(); read != reads.rend(); ++read) {
        if ((*read)->object() != self.ptr()) {
            continue;
        }
        if (!py::getattr(self, names.model_bytes).is(engine_bytes)) {
            return std::nullopt;
        }
        return EngineFile{py::getattr(self, names.model_path), (*read)->onnx_path()};
    }
    return std::nullopt;
}

py::str rebuild_advice(const Call& call, const EngineFile& file) {
    if (file.onnx_path.is_none()) {
        return py::str(". There is no ONNX model to rebuild it from: only an engine file ending in .trt is rebuilt, "
                       "from the .onnx model of the same name beside it; it must be rebuilt from its ONNX model.");
    }
    if (!is_true(path_exists(call, file.onnx_path))) {
        return py::str(". There is no ONNX model to rebuild it from at {!r}: it must be rebuilt from its ONNX model "
                       "(put the model there and delete the file, and it will be rebuilt).")
            .format(file.onnx_path);
    }
    return py::str("; delete it and it will be rebuilt from the ONNX model beside it.");
}

}  // namespace tessaro
