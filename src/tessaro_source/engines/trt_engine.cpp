// Loading a TensorRT engine, its tensors' device buffers, and the TensorRT calls that report failure only by result.
#include "engines/trt_engine.h"

#include <algorithm>
#include <string>
#include <utility>

#include "runtime/errors.h"
#include "engines/model_source.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"

namespace tessaro {
namespace {

thread_local const EngineFileScope* innermost_engine_file = nullptr;

[[noreturn]] void raise_with(PyObject* type, const py::str& message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// "shapes from (1, 3, 640, 640) to (16, 3, 640, 640)": the input's optimization profile, or that none is known.
py::str profile_range(const Call& call, py::handle engine, py::handle name) {
    try {
        py::object shapes = call_method(engine, call.names().get_tensor_profile_shape, name, py::int_(0));
        return py::str("shapes from {} to {}").format(shapes[py::int_(0)], shapes[py::int_(2)]);
    } catch (py::error_already_set& error) {
        // The range only explains the refusal; an engine that cannot tell it still gets the refusal.
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        return py::str("no range that TensorRT could report");
    }
}

// How an engine file that TensorRT refuses gets rebuilt: by the constructor, once it is deleted, only from an
// ONNX model that exists beside it.
py::str rebuild_advice(const Call& call, const EngineFileScope& engine_file) {
    const py::object& onnx_path = engine_file.onnx_path();
    if (onnx_path.is_none()) {
        return py::str(". There is no ONNX model to rebuild it from: only an engine file ending in .trt is rebuilt, "
                       "from the .onnx model of the same name beside it; it must be rebuilt from its ONNX model.");
    }
    if (!is_true(path_exists(call, onnx_path))) {
        return py::str(". There is no ONNX model to rebuild it from at {!r}: it must be rebuilt from its ONNX model "
                       "(put the model there and delete the file, and it will be rebuilt).")
            .format(onnx_path);
    }
    return py::str("; delete it and it will be rebuilt from the ONNX model beside it.");
}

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
    const Names& names = call.names();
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

void on_device(const Call& call, const std::function<void()>& body) {
    const Names& names = call.names();
    py::object device_type = py::getattr(py::getattr(call.global(names.cp), names.cuda), names.Device);
    py::object device = call_function(device_type, py::getattr(call.self(), names.device_id));
    with_context(call, device, [&](py::handle) { body(); });
}

EngineFileScope::EngineFileScope(py::object engine_path, py::object onnx_path, py::object engine_bytes)
    : engine_path_(std::move(engine_path)),
      onnx_path_(std::move(onnx_path)),
      engine_bytes_(std::move(engine_bytes)),
      outer_(innermost_engine_file) {
    innermost_engine_file = this;
}

EngineFileScope::~EngineFileScope() { innermost_engine_file = outer_; }

const EngineFileScope* EngineFileScope::of(py::handle engine_bytes) {
    for (const EngineFileScope* scope = innermost_engine_file; scope; scope = scope->outer_) {
        if (scope->engine_bytes_.ptr() == engine_bytes.ptr()) {
            return scope;
        }
    }
    return nullptr;
}

py::object shared_recording_logger(py::handle trt) {
    // Imported by its own name: the module's `px` global may be anything a test puts there.
    return call_method(py::module_::import("lumigrid._tensorrt_log"), py::str("shared_logger"), trt);
}

LogWatch::LogWatch(const Call& call, py::handle logger) : call_(call), logger_(logger), mark_(py::none()) {
    PyObject* count = PyObject_GetAttr(logger.ptr(), call.names().count.ptr());
    if (count) {
        mark_ = py::reinterpret_steal<py::object>(count);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
}

py::str LogWatch::logged() const {
    if (mark_.is_none()) {
        return py::str("TensorRT's log was not recorded");
    }
    return py::str(call_method(logger_, call_.names().describe_since, mark_));
}

py::object load_engine(const Call& call, py::handle runtime, py::handle logger, py::handle engine_bytes) {
    const LogWatch log(call, logger);
    py::object engine = call_method(runtime, call.names().deserialize_cuda_engine, engine_bytes);
    if (!engine.is_none()) {
        return engine;
    }
    const EngineFileScope* engine_file = EngineFileScope::of(engine_bytes);
    if (!engine_file) {
        raise_with(PyExc_RuntimeError,
                   py::str("TensorRT cannot load the engine bytes given: {}. They may come from another TensorRT "
                           "version or GPU, or be incomplete; build the engine again from its ONNX model.")
                       .format(log.logged()));
    }
    py::str logged = log.logged();
    raise_with(PyExc_RuntimeError, py::str("TensorRT cannot load the engine file {!r}: {}. The file may come from "
                                           "another TensorRT version or GPU, or be incomplete{}")
                                       .format(engine_file->engine_path(), logged, rebuild_advice(call, *engine_file)));
}

void bind_tensor_address(const Call& call, py::handle context, py::handle logger, py::handle name,
                         py::handle address) {
    const LogWatch log(call, logger);
    if (!is_true(call_method(context, call.names().set_tensor_address, name, address))) {
        raise_with(PyExc_RuntimeError,
                   py::str("TensorRT refused the buffer of tensor {!r} (set_tensor_address returned False): {}")
                       .format(name, log.logged()));
    }
}

void set_input_shape(const Call& call, py::handle engine, py::handle context, py::handle logger, py::handle name,
                     py::handle shape) {
    const LogWatch log(call, logger);
    if (!is_true(call_method(context, call.names().set_input_shape, name, shape))) {
        // What the refusal logged, before asking the engine for its range logs anything more.
        py::str logged = log.logged();
        raise_with(PyExc_ValueError,
                   py::str("The engine's input {!r} cannot take the shape {}: the engine was built for {} "
                           "(set_input_shape returned False): {}")
                       .format(name, shape, profile_range(call, engine, name), logged));
    }
}

void order_after_current_stream(const Call& call, py::handle stream) {
    const Names& names = call.names();
    py::object cuda = py::getattr(call.global(names.cp), names.cuda);
    py::object current = call_method(cuda, names.get_current_stream);
    if (compare(py::getattr(current, names.ptr), py::getattr(stream, names.ptr), Py_EQ)) {
        return;
    }
    // Even the legacy default stream needs the event: it orders a blocking stream only on its own device, and
    // a non-blocking stream never.
    py::object event_type = py::getattr(cuda, names.Event);
    py::object event = call_function_with_keywords(event_type, names.stream_order_event_keywords, py::handle(Py_True));
    call_method(current, names.record, event);
    call_method(stream, names.wait_event, event);
}

void require_engine_device(const Call& call, const char* class_name) {
    const Names& names = call.names();
    py::object cuda = py::getattr(call.global(names.cp), names.cuda);
    py::object current = call_method(py::getattr(cuda, names.runtime), names.getDevice);
    py::object own = py::getattr(call_function(py::getattr(cuda, names.Device),
                                               py::getattr(call.self(), names.device_id)),
                                 names.id);
    if (compare(current, own, Py_EQ)) {
        return;
    }
    raise_with(PyExc_RuntimeError,
               py::str("{}'s engine and buffers are on CUDA device {}, but device {} is current: make device {} "
                       "current first (`with cp.cuda.Device({}):`)")
                   .format(class_name, own, current, own, own));
}

py::object create_execution_context(const Call& call, py::handle engine, py::handle logger) {
    const LogWatch log(call, logger);
    py::object context = call_method(engine, call.names().create_execution_context);
    if (context.is_none()) {
        raise_with(PyExc_RuntimeError,
                   py::str("TensorRT could not create an execution context for the engine (create_execution_context "
                           "returned None, as it does when the device lacks the memory for one): {}")
                       .format(log.logged()));
    }
    return context;
}

void execute_engine(const Call& call, py::handle context, py::handle logger, py::handle stream_handle) {
    const LogWatch log(call, logger);
    if (!is_true(call_method(context, call.names().execute_async_v3, stream_handle))) {
        raise_with(PyExc_RuntimeError,
                   py::str("TensorRT could not run the engine (execute_async_v3 returned False): {}")
                       .format(log.logged()));
    }
}

py::list tensor_names(py::handle engine) {
    py::list names;
    for (py::handle name : engine) {
        names.append(name);
    }
    return names;
}

py::tuple buffer_shape(const Call& call, py::handle engine, py::handle name) {
    py::list sizes;
    for (py::handle dimension : call_method(engine, call.names().get_tensor_shape, name)) {
        sizes.append(std::max<Py_ssize_t>(as_size(py::int_(py::reinterpret_borrow<py::object>(dimension))), 1));
    }
    return py::tuple(sizes);
}

bool has_io_mode(const Call& call, py::handle trt, py::handle engine, py::handle name, py::handle mode) {
    const Names& names = call.names();
    py::object tensor_mode = call_method(engine, names.get_tensor_mode, name);
    return compare(tensor_mode, py::getattr(py::getattr(trt, names.TensorIOMode), mode), Py_EQ);
}

py::object tensor_element_type(const Call& call, py::handle trt, py::handle engine, py::handle name) {
    const Names& names = call.names();
    py::object tensor_type = call_method(engine, names.get_tensor_dtype, name);
    try {
        return call_method(trt, names.nptype, tensor_type);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) {
            throw;
        }
        const std::string message =
            py::str("The engine's tensor {!r} has the TensorRT type {}, which NumPy and CuPy have no element type "
                    "for: build the engine from a model whose inputs and outputs are of float32, float16, int8, "
                    "int32, int64, bool or uint8")
                .format(name, tensor_type);
        py::raise_from(error, PyExc_TypeError, message.c_str());
        throw py::error_already_set();
    }
}

py::object new_device_buffer(const Call& call, py::handle shape, py::handle dtype) {
    const Names& names = call.names();
    py::object empty = py::getattr(call.global(names.cp), names.empty);
    return call_function_with_keywords(empty, names.device_buffer_keywords, shape, dtype);
}

py::object device_address(const Call& call, py::handle buffer) {
    return py::getattr(py::getattr(buffer, call.names().data), call.names().ptr);
}

void replace_bound_buffer(const Call& call, py::handle context, py::handle logger, py::handle buffers,
                          py::handle name, py::handle buffer) {
    bind_tensor_address(call, context, logger, name, device_address(call, buffer));
    if (PyObject_SetItem(buffers.ptr(), name.ptr(), buffer.ptr()) < 0) {
        throw py::error_already_set();
    }
}

void fit_output_buffers(const Call& call, py::handle self, py::handle ctx, py::handle logger) {
    const Names& names = call.names();
    py::object d_outputs = py::getattr(self, names.d_outputs);
    for (py::handle name : py::getattr(self, names.output_names)) {
        py::object buffer = d_outputs[name];
        py::tuple shape(call_method(ctx, names.get_tensor_shape, name));
        bool known = true;
        for (py::handle dimension : shape) {
            known = known && as_size(dimension) >= 0;
        }
        // A shape the context cannot tell yet leaves the buffer: the run then says what is missing.
        if (!known || compare(shape, py::getattr(buffer, names.shape), Py_EQ)) {
            continue;
        }
        py::object fitted = new_device_buffer(call, shape, py::getattr(buffer, names.dtype));
        replace_bound_buffer(call, ctx, logger, d_outputs, name, fitted);
    }
}

}  // namespace tessaro
