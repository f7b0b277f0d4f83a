// A TensorRT engine: loading it, and the TensorRT calls that report failure only by their result, checked.
#include "engines/trt_engine.h"

#include "engines/engine_files.h"
#include "engines/engine_names.h"
#include "engines/trt_loggers.h"
#include "runtime/errors.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"

namespace tessaro {
namespace {

// [min, opt, max] of the engine's profile for an input, or None when the engine cannot tell them.
py::object profile_shapes(const Call& call, py::handle engine, py::handle name) {
    try {
        return call_method(engine, call.names<EngineNames>().get_tensor_profile_shape, name, py::int_(0));
    } catch (py::error_already_set& error) {
        // The range only explains the refusal; an engine that cannot tell it still gets the refusal.
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        return py::none();
    }
}

// Why the engine refuses `shape` for the input `name`: the range it was built for, and `too_many` advice for a
// shape beyond it along the first axis.
py::str shape_refusal(const Call& call, py::handle engine, py::handle name, py::handle shape,
                      FirstAxisAdvice too_many) {
    py::object shapes = profile_shapes(call, engine, name);
    if (shapes.is_none()) {
        return py::str("The engine's input {!r} cannot take the shape {}: the engine could not report the shapes it "
                       "takes")
            .format(name, shape);
    }
    py::tuple smallest(shapes[py::int_(0)]);
    py::tuple largest(shapes[py::int_(2)]);
    py::str refusal = py::str("The engine's input {!r} cannot take the shape {}: the engine was built for shapes "
                              "from {} to {}")
                          .format(name, shape, smallest, largest);
    if (too_many) {
        py::tuple dimensions(py::reinterpret_borrow<py::object>(shape));
        if (largest.size() == dimensions.size() && !dimensions.empty() && compare(dimensions[0], largest[0], Py_GT)) {
            refusal = py::str("{}{}").format(refusal, too_many(largest[0]));
        }
    }
    return refusal;
}

}  // namespace

py::object load_engine(const Call& call, py::handle runtime, py::handle logger, py::handle engine_bytes) {
    const LogWatch log(call, logger);
    py::object engine = call_method(runtime, call.names<EngineNames>().deserialize_cuda_engine, engine_bytes);
    if (!engine.is_none()) {
        return engine;
    }
    const std::optional<EngineFile> file = engine_file_of(call, engine_bytes);
    if (!file) {
        throw_python_error(PyExc_RuntimeError,
                           py::str("TensorRT cannot load the engine bytes given: {}. They may come from another "
                                   "TensorRT version or GPU, or be incomplete; build the engine again from its ONNX "
                                   "model.")
                               .format(log.logged()));
    }
    py::str logged = log.logged();
    throw_python_error(PyExc_RuntimeError,
                       py::str("TensorRT cannot load the engine file {!r}: {}. The file may come from another "
                               "TensorRT version or GPU, or be incomplete{}")
                           .format(file->engine_path, logged, rebuild_advice(call, *file)));
}

py::object create_execution_context(const Call& call, py::handle engine, py::handle logger) {
    const LogWatch log(call, logger);
    py::object context = call_method(engine, call.names<EngineNames>().create_execution_context);
    if (context.is_none()) {
        throw_python_error(PyExc_RuntimeError,
                           py::str("TensorRT could not create an execution context for the engine "
                                   "(create_execution_context returned None, as it does when the device lacks the "
                                   "memory for one): {}")
                               .format(log.logged()));
    }
    return context;
}

void bind_tensor_address(const Call& call, py::handle context, py::handle logger, py::handle name, py::handle address) {
    const LogWatch log(call, logger);
    if (!is_true(call_method(context, call.names<EngineNames>().set_tensor_address, name, address))) {
        throw_python_error(PyExc_RuntimeError,
                           py::str("TensorRT refused the buffer of tensor {!r} (set_tensor_address returned False): {}")
                               .format(name, log.logged()));
    }
}

void set_input_shape(const Call& call, py::handle engine, py::handle context, py::handle logger, py::handle name,
                     py::handle shape, FirstAxisAdvice too_many) {
    const LogWatch log(call, logger);
    if (!is_true(call_method(context, call.names<EngineNames>().set_input_shape, name, shape))) {
        // What the refusal logged, before asking the engine for its range logs anything more.
        py::str logged = log.logged();
        throw_python_error(PyExc_ValueError, py::str("{} (set_input_shape returned False): {}")
                                                 .format(shape_refusal(call, engine, name, shape, too_many), logged));
    }
}

void execute_engine(const Call& call, py::handle context, py::handle logger, py::handle stream_handle) {
    const LogWatch log(call, logger);
    if (!is_true(call_method(context, call.names<EngineNames>().execute_async_v3, stream_handle))) {
        throw_python_error(
            PyExc_RuntimeError,
            py::str("TensorRT could not run the engine (execute_async_v3 returned False): {}").format(log.logged()));
    }
}

}  // namespace tessaro
