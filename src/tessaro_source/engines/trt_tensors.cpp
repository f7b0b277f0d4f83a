// An engine's tensors and their device buffers: names, modes, shapes, element types, and binding buffers to them.
#include "engines/trt_tensors.h"

#include <algorithm>
#include <string>

#include "engines/engine_names.h"
#include "engines/trt_engine.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"

namespace tessaro {
namespace {

bool has_io_mode(const Call& call, py::handle trt, py::handle engine, py::handle name, py::handle mode) {
    const EngineNames& names = call.names<EngineNames>();
    py::object tensor_mode = call_method(engine, names.get_tensor_mode, name);
    return compare(tensor_mode, py::getattr(py::getattr(trt, names.TensorIOMode), mode), Py_EQ);
}

}  // namespace

py::list tensor_names(py::handle engine) {
    py::list names;
    for (py::handle name : engine) {
        names.append(name);
    }
    return names;
}

bool is_input_tensor(const Call& call, py::handle trt, py::handle engine, py::handle name) {
    return has_io_mode(call, trt, engine, name, call.names<EngineNames>().INPUT);
}

bool is_output_tensor(const Call& call, py::handle trt, py::handle engine, py::handle name) {
    return has_io_mode(call, trt, engine, name, call.names<EngineNames>().OUTPUT);
}

py::tuple buffer_shape(const Call& call, py::handle engine, py::handle name) {
    py::list sizes;
    for (py::handle dimension : call_method(engine, call.names<EngineNames>().get_tensor_shape, name)) {
        sizes.append(std::max<Py_ssize_t>(as_size(py::int_(py::reinterpret_borrow<py::object>(dimension))), 1));
    }
    return py::tuple(sizes);
}

py::object tensor_element_type(const Call& call, py::handle trt, py::handle engine, py::handle name) {
    const EngineNames& names = call.names<EngineNames>();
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
    const EngineNames& names = call.names<EngineNames>();
    py::object empty = py::getattr(call.global(names.cp), names.empty);
    return call_function(empty, shape, keywords(names.device_buffer_keywords, {.dtype = dtype}));
}

py::object device_address(const Call& call, py::handle buffer) {
    const EngineNames& names = call.names<EngineNames>();
    return py::getattr(py::getattr(buffer, names.data), names.ptr);
}

void replace_bound_buffer(const Call& call, py::handle context, py::handle logger, py::handle buffers, py::handle name,
                          py::handle buffer) {
    bind_tensor_address(call, context, logger, name, device_address(call, buffer));
    if (PyObject_SetItem(buffers.ptr(), name.ptr(), buffer.ptr()) < 0) {
        throw py::error_already_set();
    }
}

void fit_output_buffers(const Call& call, py::handle self, py::handle ctx, py::handle logger) {
    const EngineNames& names = call.names<EngineNames>();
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
