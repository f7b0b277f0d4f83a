// Engine files: which ONNX model and engine file a path stands for, whether they exist, how a refused engine file
// gets rebuilt, and which object's bytes were read from its engine file.
#pragma once

#include <optional>

#include "runtime/callable.h"

namespace tessaro {

// The ONNX model and the engine file that a TensorRT class's `model_path` stands for.
struct ModelPaths {
    py::object onnx_path;
    py::object engine_path;
};

// By the final extension alone, letters in any case: m.onnx stands for itself and m.trt, m.trt for m.onnx and
// itself, and any other path for itself twice (its engine has no ONNX model to be rebuilt from).
ModelPaths model_paths_from(py::handle model_path);

// `os.path.exists(path)`, through the module's `os`, as the constructors ask it.
py::object path_exists(const Call& call, py::handle path);

// While it lives, the constructor of `call`'s object hands `initialize` the bytes it has just read from the
// engine file that the object's `model_path` names, the file that is rebuilt from `onnx_path` (None: from none).
// A constructor of another object inside `initialize` has a scope of its own.
class EngineFileRead {
public:
    EngineFileRead(const Call& call, const ModelPaths& paths);
    ~EngineFileRead();
    EngineFileRead(const EngineFileRead&) = delete;
    EngineFileRead& operator=(const EngineFileRead&) = delete;

    PyObject* object() const { return object_; }
    const py::object& onnx_path() const { return onnx_path_; }

private:
    PyObject* object_;  // borrowed: the constructor's `self`
    py::object onnx_path_;
};

// The file that a loader's `engine_bytes` came from, as its object tells it.
struct EngineFile {
    py::object engine_path;
    py::object onnx_path;  // None: no ONNX model to rebuild it from
};

// The engine file that `engine_bytes`, handed to the `initialize` of `call`'s object, were read from: the object's
// `model_path` when they are the object's very `model_bytes` and its constructor read them from there. None for
// bytes that a caller gave.
std::optional<EngineFile> engine_file_of(const Call& call, py::handle engine_bytes);

// How an engine file that TensorRT refuses gets rebuilt: by the constructor, once it is deleted, only from an
// ONNX model that exists beside it. A clause that ends the refusal's message.
py::str rebuild_advice(const Call& call, const EngineFile& file);

}  // namespace tessaro
