// OnnxSwapper: a face-swap network run through ONNX Runtime.
#include <array>

#include "engines/model_source.h"
#include "engines/onnx_session.h"
#include "engines/signatures.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"
#include "swap/batching.h"
#include "swap/network_input.h"
#include "swap/swap_names.h"
#include "swap/swapper_classes.h"

namespace tessaro::swap {
namespace {

py::object initialize(const Call& call) {
    const SwapNames& names = call.names<SwapNames>();
    py::handle self = call.self();
    py::handle device = call.argument(2);
    py::handle device_id = call.argument(3);

    py::object session = open_onnx_session(call, call.argument(1), device, device_id);
    self.attr(names.session) = session;
    self.attr(names.input_mean) = input_mean;
    self.attr(names.input_std) = input_std;
    py::object inputs = call_method(session, names.get_inputs);
    py::list input_names;
    self.attr(names.input_names) = input_names;
    for (py::handle input : inputs) {
        input_names.append(input.attr(names.name));
    }
    py::list output_names;
    for (py::handle output : call_method(session, names.get_outputs)) {
        output_names.append(output.attr(names.name));
    }
    self.attr(names.output_names) = output_names;
    if (call.state().assertions_enabled && output_names.size() != 1) {
        throw_python_error(PyExc_AssertionError, nullptr);
    }
    self.attr(names.input_size) = input_size_from_shape(inputs[py::int_(0)].attr(names.shape));

    print_line(call, {py::str("Face swap model initialized with")});
    py::object mean = self.attr(names.input_mean);
    print_session_inputs_and_outputs(call, session, mean, self.attr(names.input_std));
    print_line(call, {py::str("    Input sizes: "), self.attr(names.input_size)});
    print_device_and_providers(call, session, device, device_id);
    print_line(call, {py::str("OnnxSwap initialized successfully.")});
    return py::none();
}

py::object forward(const Call& call) {
    const SwapNames& names = call.names<SwapNames>();
    py::handle self = call.self();
    // ONNX Runtime takes host memory.
    py::object batch_numpy = call_method(call.global(names.px), names.to_numpy, call.argument(1));
    py::object latent_numpy = call_method(call.global(names.px), names.to_numpy, call.argument(2));
    batch_numpy = subtract(batch_numpy, py::getattr(self, names.input_mean));
    batch_numpy = true_divide(batch_numpy, py::getattr(self, names.input_std));

    py::object run = py::getattr(py::getattr(self, names.session), names.run);
    py::object output_names = py::getattr(self, names.output_names);
    py::object input_names = py::getattr(self, names.input_names);
    py::dict feeds;
    feeds[input_names[py::int_(0)]] = batch_numpy;
    feeds[input_names[py::int_(1)]] = latent_numpy;
    py::object preds = call_function(run, output_names, feeds);
    py::object asarray = py::getattr(call.global(names.cp), names.asarray);
    return call_function(asarray, py::object(preds[py::int_(0)]));
}

py::object batch_get(const Call& call) {
    const SwapNames& names = call.names<SwapNames>();
    py::handle self = call.self();

    py::object images_to_batch = py::getattr(call.global(names.px), names.images_to_batch);
    py::object scalefactor = true_divide(py::float_(1.0), py::getattr(self, names.input_std));
    py::object size = py::getattr(self, names.input_size);
    py::object mean = py::getattr(self, names.input_mean);
    py::object batch = call_function(images_to_batch, call.argument(1),
                                     keywords(names.onnx_swapper_batch_keywords, {.scalefactor = scalefactor,
                                                                                  .size = size,
                                                                                  .mean = mean,
                                                                                  .swap_rb = py::handle(Py_True),
                                                                                  .layout = names.hwc}));

    py::object asarray = py::getattr(call.global(names.cp), names.asarray);
    py::object float32 = py::getattr(call.global(names.cp), names.float32);
    py::object latent_rows = call_function(asarray, call.argument(2), float32);
    latent_rows = call_method(latent_rows, names.reshape, py::int_(-1), py::int_(latent_width));
    LatentRows latent(call, latent_rows, face_count(call, batch));
    py::object preds = run_forward(call, self, batch, latent, call.argument(3));

    py::object batch_to_images = py::getattr(call.global(names.px), names.batch_to_images);
    return checked_image_list(call_function(
        batch_to_images, preds,
        keywords(names.onnx_swapper_images_keywords, {.swap_rb = py::handle(Py_True), .layout = names.nchw})));
}

constexpr const char* batch_get_doc =
    "\n        Face swap inference method using the new TrtSwap-compatible interface.\n        ";

const std::array methods = {
    MethodSpec{"__init__", signatures::constructor_parameters, signatures::constructor_defaults, "None", nullptr,
               construct_from_onnx_model},
    MethodSpec{"initialize", signatures::initialize_parameters, signatures::onnx_initialize_defaults, "None", nullptr,
               initialize},
    MethodSpec{"forward", forward_parameters, {}, "cp.ndarray", "Forward pass using ONNX", forward},
    MethodSpec{"batch_get", batch_get_parameters, batch_get_defaults, "list[cp.ndarray]", batch_get_doc, batch_get},
};

}  // namespace

const ClassSpec onnx_swapper_class = {"OnnxSwapper", nullptr, methods};

}  // namespace tessaro::swap
