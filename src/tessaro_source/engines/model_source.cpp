// The constructors: reading a model, or finding and building an engine file, then handing its bytes to `initialize`.
#include "engines/model_source.h"

#include "engines/cuda_device.h"
#include "engines/engine_files.h"
#include "engines/engine_names.h"
#include "runtime/errors.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"
#include "runtime/statements.h"

namespace tessaro {
namespace {

void build_engine(const Call& call, const ModelPaths& paths, const EngineBuildShape& shape) {
    const EngineNames& names = call.names<EngineNames>();
    py::object build = py::getattr(call.global(names.px), names.onnx_to_trt_fixed_shape);
    call_function(build, paths.onnx_path, paths.engine_path,
                  py::make_tuple(shape.batch, shape.channels, shape.height, shape.width),
                  keywords(names.engine_build_keywords, {.precision = names.tf32}));
}

// Finds the engine file (building it from the ONNX model beside it when only that exists), stores
// its path as `model_path` and its contents as `model_bytes`; returns the two paths.
ModelPaths resolve_engine_file(const Call& call, const EngineBuildShape& build_shape) {
    const EngineNames& names = call.names<EngineNames>();
    py::handle self = call.self();
    const ModelPaths paths = model_paths_from(self.attr(names.model_path));
    if (!is_true(path_exists(call, paths.engine_path))) {
        if (!is_true(path_exists(call, paths.onnx_path))) {
            throw_python_error(PyExc_FileNotFoundError,
                               joined({py::str("Model file not found: onnx: "), paths.onnx_path, py::str(":"),
                                       path_exists(call, paths.onnx_path), py::str(", trt: "), paths.engine_path,
                                       py::str(":"), path_exists(call, paths.engine_path)}));
        }
        // TensorRT builds for the current device: an engine built on another would not load on the object's.
        on_device(call, [&] { build_engine(call, paths, build_shape); });
    }
    self.attr(names.model_path) = paths.engine_path;
    py::object engine_path = self.attr(names.model_path);
    if (!is_true(path_exists(call, engine_path))) {
        throw_python_error(PyExc_FileNotFoundError, joined({py::str("Model file not found: "), engine_path}));
    }
    read_file_into(call, engine_path, self, names.model_bytes);
    return paths;
}

void call_initialize(const Call& call) {
    const EngineNames& names = call.names<EngineNames>();
    py::handle self = call.self();
    py::object initialize = py::getattr(self, names.initialize);
    // Read one by one: C++ leaves the order of a call's arguments open, Python reads them left to right.
    py::object model_bytes = py::getattr(self, names.model_bytes);
    py::object device = py::getattr(self, names.device);
    py::object device_id = py::getattr(self, names.device_id);
    call_function(initialize, model_bytes, device, device_id);
}

void call_base_constructor(const Call& call) {
    call_method(call.zero_argument_super(), call.names<EngineNames>().dunder_init, call.argument(1), call.argument(2),
                call.argument(3));
}

bool reads_model_file(const Call& call) {
    const EngineNames& names = call.names<EngineNames>();
    py::handle self = call.self();
    return self.attr(names.model_bytes).is_none() && !self.attr(names.model_path).is_none();
}

}  // namespace

py::object construct_from_onnx_model(const Call& call) {
    const EngineNames& names = call.names<EngineNames>();
    py::handle self = call.self();
    call_base_constructor(call);
    if (reads_model_file(call)) {
        read_file_into(call, self.attr(names.model_path), self, names.model_bytes);
    }
    if (call.state().assertions_enabled && self.attr(names.model_bytes).is_none()) {
        throw_python_error(PyExc_AssertionError, "model_bytes must be provided if model_path is not specified");
    }
    call_initialize(call);
    return py::none();
}

py::object construct_from_engine(const Call& call, const EngineBuildShape& build_shape) {
    call_base_constructor(call);
    if (!reads_model_file(call)) {
        call_initialize(call);
        return py::none();
    }
    // `initialize` receives only bytes: an engine that TensorRT refuses is then reported by the file they came from.
    const EngineFileRead file_read(call, resolve_engine_file(call, build_shape));
    call_initialize(call);
    return py::none();
}

}  // namespace tessaro
