// Opening an ONNX Runtime session as both ONNX Runtime classes do, and describing it.
#include "engines/onnx_session.h"

#include "engines/engine_names.h"
#include "runtime/console.h"
#include "runtime/python_calls.h"

namespace tessaro {
namespace {

// ONNX Runtime's fatal-only level: the session logs nothing below fatal.
constexpr int fatal_only = 4;

bool names_cuda_device(const Call& call, py::handle device) {
    const int found = PySequence_Contains(device.ptr(), call.names<EngineNames>().cuda.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

py::list collect(const py::object& entries, py::handle attribute) {
    py::list values;
    for (py::handle entry : entries) {
        values.append(entry.attr(attribute));
    }
    return values;
}

}  // namespace

py::object open_onnx_session(const Call& call, py::handle model_bytes, py::handle device, py::handle device_id) {
    const EngineNames& names = call.names<EngineNames>();
    py::object onnxruntime = call.global(names.onnxruntime);
    call_method(onnxruntime, names.preload_dlls);
    py::object options = call_method(onnxruntime, names.SessionOptions);
    options.attr(names.log_severity_level) = fatal_only;
    options.attr(names.log_verbosity_level) = fatal_only;

    py::list providers;
    py::list provider_options;
    if (names_cuda_device(call, device)) {
        providers.append(names.cuda_provider);
        py::dict cuda_options;
        cuda_options[names.device_id] = device_id;
        provider_options.append(cuda_options);
    } else {
        providers.append(names.cpu_provider);
        provider_options.append(py::dict());
    }
    py::object session_type = py::getattr(onnxruntime, names.InferenceSession);
    return call_function(
        session_type, model_bytes,
        keywords(names.session_keywords,
                 {.sess_options = options, .providers = providers, .provider_options = provider_options}));
}

py::tuple input_size_from_shape(py::handle shape) {
    py::object height_and_width = shape[py::slice(2, 4, 1)];
    return py::tuple(height_and_width[py::slice(py::none(), py::none(), py::int_(-1))]);
}

void print_session_inputs_and_outputs(const Call& call, py::handle session, py::handle input_mean,
                                      py::handle input_std) {
    const EngineNames& names = call.names<EngineNames>();
    print_line(call, {py::str("    Input names: "), collect(call_method(session, names.get_inputs), names.name)});
    print_line(call, {py::str("    Input shapes: "), collect(call_method(session, names.get_inputs), names.shape)});
    print_line(call, {py::str("    Input Mean: "), input_mean, py::str(", Input Std: "), input_std});
    print_line(call, {py::str("    Output names: "), collect(call_method(session, names.get_outputs), names.name)});
    print_line(call, {py::str("    Output shapes: "), collect(call_method(session, names.get_outputs), names.shape)});
}

void print_device_and_providers(const Call& call, py::handle session, py::handle device, py::handle device_id) {
    print_line(call, {py::str("    Device: "), device, py::str(", Device ID: "), device_id});
    print_line(call, {py::str("    Providers: "), call_method(session, call.names<EngineNames>().get_providers)});
}

}  // namespace tessaro
