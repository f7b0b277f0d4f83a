// OnnxDetector: a face-detection network run through ONNX Runtime.
#include <array>

#include "detection/anchors.h"
#include "detection/detection_names.h"
#include "detection/detector_classes.h"
#include "engines/model_source.h"
#include "engines/onnx_session.h"
#include "engines/signatures.h"
#include "runtime/console.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"

namespace tessaro::detection {
namespace {

// The normalisation the network was trained with: (pixel / 255 - 0.5) * 255 / 128.
constexpr double input_mean = 0.5;
constexpr double input_std = 128.0 / 255.0;

bool is_str(py::handle value) { return PyUnicode_Check(value.ptr()); }

py::object initialize(const Call& call) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::handle self = call.self();
    py::handle device = call.argument(2);
    py::handle device_id = call.argument(3);

    py::object session = open_onnx_session(call, call.argument(1), device, device_id);
    self.attr(names.session) = session;
    py::object first_input = call_method(session, names.get_inputs)[py::int_(0)];
    py::object input_shape = first_input.attr(names.shape);
    // A symbolic (named) height leaves the size that the object already has.
    if (!is_str(input_shape[py::int_(2)])) {
        self.attr(names.input_size) = input_size_from_shape(input_shape);
    }
    self.attr(names.input_shape) = input_shape;
    py::list output_names;
    for (py::handle output : call_method(session, names.get_outputs)) {
        output_names.append(output.attr(names.name));
    }
    self.attr(names.input_name) = first_input.attr(names.name);
    self.attr(names.output_names) = output_names;
    self.attr(names.input_mean) = input_mean;
    self.attr(names.input_std) = input_std;
    record_anchor_layout(call, self, static_cast<Py_ssize_t>(output_names.size()));

    print_line(call, {py::str("Face detection model initialized with")});
    py::object mean = self.attr(names.input_mean);
    print_session_inputs_and_outputs(call, session, mean, self.attr(names.input_std));
    print_line(call, {py::str("")});
    print_line(call, {py::str("    Input sizes: "), self.attr(names.input_size), py::str(", anchors: "),
                      self.attr(names.num_anchors), py::str(", feature strides: "), self.attr(names.feat_stride_fpn)});
    print_line(call, {py::str("    Using keypoints: "), self.attr(names.use_kps)});
    print_line(call, {py::str("    Feature map count: "), self.attr(names.fmc)});
    print_device_and_providers(call, session, device, device_id);
    print_line(call, {py::str("OnnxFaceDetection initialized successfully.")});
    return py::none();
}

py::object forward(const Call& call) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::handle self = call.self();

    py::object images_to_batch = py::getattr(call.global(names.px), names.images_to_batch);
    py::object scalefactor = true_divide(py::float_(1.0), py::getattr(self, names.input_std));
    py::object size = py::getattr(self, names.input_size);
    py::object mean = py::getattr(self, names.input_mean);
    py::object device_batch = call_function(
        images_to_batch, call.argument(1),
        keywords(names.detector_batch_keywords, {.scalefactor = scalefactor, .size = size, .mean = mean}));
    // ONNX Runtime takes host memory.
    py::object batch = call_method(call.global(names.px), names.to_numpy, device_batch);

    py::object run = py::getattr(py::getattr(self, names.session), names.run);
    py::object output_names = py::getattr(self, names.output_names);
    py::dict feeds;
    feeds[py::getattr(self, names.input_name)] = batch;
    py::list net_outs;
    for (py::handle output : call_function(run, output_names, feeds)) {
        net_outs.append(call_method(call.global(names.cp), names.asarray, output));
    }
    py::object batch_shape = py::getattr(batch, names.shape);
    return decode_detections(call, self, net_outs, call.argument(2), batch_shape[py::int_(2)],
                             batch_shape[py::int_(3)]);
}

const std::array methods = {
    MethodSpec{"__init__", signatures::constructor_parameters, signatures::constructor_defaults, "None", nullptr,
               construct_from_onnx_model},
    MethodSpec{"initialize", signatures::initialize_parameters, signatures::onnx_initialize_defaults, "None", nullptr,
               initialize},
    MethodSpec{"forward", forward_parameters, {}, forward_return_annotation, nullptr, forward},
};

}  // namespace

const ClassSpec onnx_detector_class = {"OnnxDetector", nullptr, methods};

}  // namespace tessaro::detection
