// TrtDetector: a face-detection network run as a TensorRT engine, its batch never leaving the device.
#include <array>

#include "detection/anchors.h"
#include "detection/detection_names.h"
#include "detection/detector_classes.h"
#include "engines/cuda_device.h"
#include "engines/model_source.h"
#include "engines/signatures.h"
#include "engines/trt_engine.h"
#include "engines/trt_loggers.h"
#include "engines/trt_tensors.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"

namespace tessaro::detection {
namespace {

// The engine is built for one 640 by 640 image at a time.
constexpr EngineBuildShape build_shape = {1, 3, 640, 640};

py::object construct(const Call& call) { return construct_from_engine(call, build_shape); }

// `input_size` from the input buffer's shape, (width, height), when it has a positive height and width.
void record_input_size(const Call& call, py::handle self, py::handle input_buffer) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::list shape(input_buffer.attr(names.shape));
    if (shape.size() >= 4 && as_size(shape[2]) > 0 && as_size(shape[3]) > 0) {
        self.attr(names.input_size) = py::make_tuple(shape[3], shape[2]);
    }
}

void print_configuration(const Call& call, py::handle self, py::handle device, py::handle device_id) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::list output_shapes;
    py::object d_outputs = self.attr(names.d_outputs);
    for (py::handle name : self.attr(names.output_names)) {
        output_shapes.append(d_outputs[name].attr(names.shape));
    }
    print_line(call, {py::str("TrtFaceDetection initialized with")});
    print_line(call, {py::str("    Input names: "), self.attr(names.input_tensor)});
    print_line(call, {py::str("    Input shape: "), self.attr(names.input_size)});
    print_line(call, {py::str("    Input Mean: "), self.attr(names.input_mean), py::str(", Input Std: "),
                      self.attr(names.input_std)});
    print_line(call, {py::str("    Output names: "), self.attr(names.output_names)});
    print_line(call, {py::str("    Output shapes: "), output_shapes});
    print_line(call, {py::str("    Input sizes: "), self.attr(names.input_size), py::str(", anchors: "),
                      self.attr(names.num_anchors), py::str(", feature strides: "), self.attr(names.feat_stride_fpn)});
    print_line(call, {py::str("    Using keypoints: "), self.attr(names.use_kps)});
    print_line(call, {py::str("    Feature map count: "), self.attr(names.fmc)});
    print_line(call, {py::str("    Device: "), device, py::str(", Device ID: "), device_id});
    print_line(call, {py::str("TrtFaceDetection initialized successfully.")});
}

struct LoadedEngine {
    py::object engine;
    py::object logger;
};

// `logger`, `runtime`, `engine` and `ctx`: the engine loaded from the bytes, with its execution context.
LoadedEngine load_engine_and_context(const Call& call, py::handle trt) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::handle self = call.self();
    self.attr(names.logger) = shared_recording_logger(trt);
    self.attr(names.runtime) = call_method(trt, names.Runtime, py::getattr(self, names.logger));
    py::object runtime = self.attr(names.runtime);
    py::object logger = self.attr(names.logger);
    self.attr(names.engine) = load_engine(call, runtime, logger, call.argument(1));
    py::object engine = self.attr(names.engine);
    self.attr(names.ctx) = create_execution_context(call, engine, logger);
    call_function(call.builtin(names.print), py::str("face detection engine loaded \u2714  tensors:"), engine);
    return {engine, logger};
}

struct TensorBuffers {
    py::dict inputs;   // `d_inputs`
    py::dict outputs;  // `d_outputs`
    Py_ssize_t output_count;
};

// `stream`, then one buffer per engine tensor in `d_inputs` or `d_outputs`, with `input_tensor` and
// `output_names`.
TensorBuffers make_buffers(const Call& call, py::handle trt, py::handle engine) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::handle self = call.self();
    self.attr(names.stream) = call_method(py::getattr(call.global(names.cp), names.cuda), names.Stream);
    py::dict d_inputs;
    py::dict d_outputs;
    self.attr(names.d_inputs) = d_inputs;
    self.attr(names.d_outputs) = d_outputs;
    py::list input_names;
    py::list output_names;
    for (py::handle name : tensor_names(engine)) {
        py::tuple shape = buffer_shape(call, engine, name);
        print_line(call, {py::str("Tensor "), name, py::str(" shape: "), shape});
        py::object buffer = new_device_buffer(call, py::list(shape), tensor_element_type(call, trt, engine, name));
        if (is_input_tensor(call, trt, engine, name)) {
            d_inputs[name] = buffer;
            input_names.append(name);
        } else {
            d_outputs[name] = buffer;
            output_names.append(name);
        }
    }
    self.attr(names.input_tensor) = input_names.empty() ? py::str("input") : py::str(input_names[0]);
    self.attr(names.output_names) = output_names;
    return {d_inputs, d_outputs, static_cast<Py_ssize_t>(output_names.size())};
}

// Every tensor of the engine bound to its buffer in the context `ctx`.
void bind_buffers(const Call& call, py::handle trt, const LoadedEngine& loaded, py::handle ctx,
                  const TensorBuffers& buffers) {
    for (py::handle name : tensor_names(loaded.engine)) {
        py::object buffer =
            is_input_tensor(call, trt, loaded.engine, name) ? buffers.inputs[name] : buffers.outputs[name];
        bind_tensor_address(call, ctx, loaded.logger, name, device_address(call, buffer));
    }
}

void set_up_engine(const Call& call) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::handle self = call.self();
    py::object trt = call.global(names.trt);
    const LoadedEngine loaded = load_engine_and_context(call, trt);
    const TensorBuffers buffers = make_buffers(call, trt, loaded.engine);
    bind_buffers(call, trt, loaded, self.attr(names.ctx), buffers);
    record_anchor_layout(call, self, buffers.output_count);
    record_input_size(call, self, buffers.inputs[self.attr(names.input_tensor)]);
    self.attr(names.input_buffer) = py::none();
    self.attr(names.output_buffer) = py::none();
}

py::object initialize(const Call& call) {
    on_device(call, [&] {
        set_up_engine(call);
        print_configuration(call, call.self(), call.argument(2), call.argument(3));
    });
    return py::none();
}

bool has_dynamic_dimension(const Call& call, py::handle engine, py::handle name) {
    for (py::handle dimension : call_method(engine, call.names<DetectionNames>().get_tensor_shape, name)) {
        if (as_size(dimension) < 0) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void raise_batch_shape_refused(const Call& call, py::handle engine, py::handle input_tensor,
                                            py::handle batch_shape) {
    py::tuple engine_shape(call_method(engine, call.names<DetectionNames>().get_tensor_shape, input_tensor));
    py::str message;
    if (engine_shape.size() == 4) {
        message = py::str("TrtDetector takes {}\u00d7{} images: this image gives a batch of {}; resize or letterbox it "
                          "first")
                      .format(engine_shape[3], engine_shape[2], batch_shape);
    } else {
        message = py::str("TrtDetector's engine takes batches of shape {}: this image gives a batch of {}")
                      .format(engine_shape, batch_shape);
    }
    throw_python_error(PyExc_ValueError, message);
}

// The decoding reads every output as the rows of one image: the outputs of several could not be told apart.
void refuse_several_images(py::handle batch_shape) {
    py::tuple shape(py::reinterpret_borrow<py::object>(batch_shape));
    if (shape.empty() || !compare(shape[0], py::int_(1), Py_GT)) {
        return;
    }
    py::str message("TrtDetector takes one image a call: this call gives a batch of {} images, shaped {}; call "
                    "forward once per image");
    throw_python_error(PyExc_ValueError, message.format(shape[0], shape));
}

// TensorRT reads the input as having the context's shape for it: a batch of another shape is set as the
// input shape where the engine has dynamic dimensions, and refused before the run where it has none.
void fit_engine_to_batch(const Call& call, py::handle self, py::handle ctx, py::handle input_tensor,
                         py::handle batch_shape) {
    const DetectionNames& names = call.names<DetectionNames>();
    refuse_several_images(batch_shape);
    if (compare(call_method(ctx, names.get_tensor_shape, input_tensor), batch_shape, Py_EQ)) {
        return;
    }
    py::object engine = self.attr(names.engine);
    if (!has_dynamic_dimension(call, engine, input_tensor)) {
        raise_batch_shape_refused(call, engine, input_tensor, batch_shape);
    }
    py::object logger = self.attr(names.logger);
    set_input_shape(call, engine, ctx, logger, input_tensor, batch_shape);
    fit_output_buffers(call, self, ctx, logger);
}

py::object forward(const Call& call) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::handle self = call.self();
    print_text(call, names.forward_pass_line);
    require_engine_device(call, "TrtDetector");

    py::object images_to_batch = py::getattr(call.global(names.px), names.images_to_batch);
    py::object scalefactor = true_divide(py::float_(1.0), py::getattr(self, names.input_std));
    py::object mean = py::getattr(self, names.input_mean);
    py::object batch =
        call_function(images_to_batch, call.argument(1),
                      keywords(names.trt_detector_batch_keywords, {.scalefactor = scalefactor, .mean = mean}));
    py::object batch_shape = py::getattr(batch, names.shape);

    py::object d_inputs = py::getattr(self, names.d_inputs);
    py::object input_tensor = py::getattr(self, names.input_tensor);
    py::object ctx = py::getattr(self, names.ctx);
    py::object in_gpu = d_inputs[input_tensor];
    if (!compare(py::getattr(in_gpu, names.shape), batch_shape, Py_EQ)) {
        // Of the engine tensor's element type, as the buffer it replaces: an FP16 engine reads its input as half
        // floats whatever the batch holds. The copy below converts. The old buffer stays stored and bound until
        // the new one exists and is bound: an allocation that fails leaves the detector as it was.
        py::object trt = call.global(names.trt);
        py::object engine = py::getattr(self, names.engine);
        in_gpu = new_device_buffer(call, batch_shape, tensor_element_type(call, trt, engine, input_tensor));
        py::object logger = py::getattr(self, names.logger);
        replace_bound_buffer(call, ctx, logger, d_inputs, input_tensor, in_gpu);
    }
    fit_engine_to_batch(call, self, ctx, input_tensor, batch_shape);
    // On CuPy's current stream; the object's stream runs the engine after it.
    in_gpu[py::slice(py::none(), py::none(), py::none())] = batch;

    py::object stream = py::getattr(self, names.stream);
    order_after_current_stream(call, stream);
    py::object logger = py::getattr(self, names.logger);
    execute_engine(call, ctx, logger, py::getattr(stream, names.ptr));
    call_method(stream, names.synchronize);

    py::object d_outputs = py::getattr(self, names.d_outputs);
    py::list net_outs;
    for (py::handle name : self.attr(names.output_names)) {
        net_outs.append(d_outputs[name]);
    }
    py::tuple shape(batch_shape);
    return decode_detections(call, self, net_outs, call.argument(2), shape[2], shape[3]);
}

const std::array methods = {
    MethodSpec{"__init__", signatures::constructor_parameters, signatures::constructor_defaults, "None", nullptr,
               construct},
    MethodSpec{"initialize", signatures::initialize_parameters, {}, "None", nullptr, initialize},
    MethodSpec{"forward", forward_parameters, {}, forward_return_annotation, "Forward pass using TensorRT", forward},
};

}  // namespace

const ClassSpec trt_detector_class = {"TrtDetector", nullptr, methods};

}  // namespace tessaro::detection
