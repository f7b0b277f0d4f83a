// TrtSwapper: a face-swap network run as a TensorRT engine, its faces never leaving the device.
#include <array>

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
#include "swap/batching.h"
#include "swap/network_input.h"
#include "swap/swap_names.h"
#include "swap/swapper_classes.h"

namespace tessaro::swap {
namespace {

// The engine is built for 128 by 128 faces.
constexpr EngineBuildShape build_shape = {1, 3, 128, 128};
constexpr long face_side = 128;

py::object construct(const Call& call) { return construct_from_engine(call, build_shape); }

// The swap module has no TensorRT global: TensorRT is imported where it is needed, as `import tensorrt`.
py::object import_tensorrt() { return py::module_::import("tensorrt"); }

// The tensor walk: the four-dimensional input takes the faces, the other the latent (a later input of
// the same kind replaces an earlier one); every output gets a buffer, bound at once.
void walk_tensors(const Call& call, py::handle trt, py::handle engine, py::handle logger) {
    const SwapNames& names = call.names<SwapNames>();
    py::handle self = call.self();
    self.attr(names.target_name) = py::none();
    self.attr(names.source_name) = py::none();
    py::dict d_inputs;
    py::dict d_outputs;
    self.attr(names.d_inputs) = d_inputs;
    self.attr(names.d_outputs) = d_outputs;
    py::object ctx = self.attr(names.ctx);
    for (py::handle name : tensor_names(engine)) {
        if (is_input_tensor(call, trt, engine, name)) {
            const bool takes_faces = py::len(call_method(engine, names.get_tensor_shape, name)) == 4;
            self.attr(takes_faces ? names.target_name : names.source_name) = name;
            d_inputs[name] = py::none();
            continue;
        }
        // The element type, then the shape: TensorRT is asked in that order.
        py::object element_type = tensor_element_type(call, trt, engine, name);
        py::object shape = buffer_shape(call, engine, name);
        py::object buffer = new_device_buffer(call, shape, element_type);
        d_outputs[name] = buffer;
        bind_tensor_address(call, ctx, logger, name, device_address(call, buffer));
    }
}

void set_up_engine(const Call& call, py::handle trt) {
    const SwapNames& names = call.names<SwapNames>();
    py::handle self = call.self();

    py::object logger = shared_recording_logger(trt);
    py::object runtime = call_method(trt, names.Runtime, logger);
    py::object engine = load_engine(call, runtime, logger, call.argument(1));
    self.attr(names.engine) = engine;
    remember_logger(engine, logger);
    self.attr(names.ctx) = create_execution_context(call, engine, logger);
    self.attr(names.stream) = call_method(py::getattr(call.global(names.cp), names.cuda), names.Stream);
    call_function(call.builtin(names.print), py::str("face swap engine loaded \u2714  tensors:"), engine);

    walk_tensors(call, trt, engine, logger);
    if (!is_true(self.attr(names.target_name)) || !is_true(self.attr(names.source_name))) {
        throw_python_error(PyExc_RuntimeError, "Failed to detect target/source bindings");
    }
    self.attr(names.patch) = face_side;
    self.attr(names.input_mean) = input_mean;
    self.attr(names.input_std) = input_std;
    py::list output_names;
    for (py::handle name : tensor_names(engine)) {
        if (is_output_tensor(call, trt, engine, name)) {
            output_names.append(name);
        }
    }
    self.attr(names.output_names) = output_names;
}

void print_configuration(const Call& call, py::handle self, py::handle device, py::handle device_id) {
    const SwapNames& names = call.names<SwapNames>();
    print_line(call, {py::str("TrtSwap initialized with")});
    print_line(call, {py::str("    Target input: "), self.attr(names.target_name)});
    print_line(call, {py::str("    Source input: "), self.attr(names.source_name)});
    print_line(call, {py::str("    Output names: "), self.attr(names.output_names)});
    print_line(call, {py::str("    Patch size: "), self.attr(names.patch)});
    print_line(call, {py::str("    Input Mean: "), self.attr(names.input_mean), py::str(", Input Std: "),
                      self.attr(names.input_std)});
    print_line(call, {py::str("    Device: "), device, py::str(", Device ID: "), device_id});
    print_line(call, {py::str("TrtSwap initialized successfully.")});
}

py::object initialize(const Call& call) {
    py::object trt = import_tensorrt();
    on_device(call, [&] {
        set_up_engine(call, trt);
        print_configuration(call, call.self(), call.argument(2), call.argument(3));
    });
    return py::none();
}

// The shape of `array` as a tuple of ints; ValueError for one without dimensions, which holds no faces or rows.
py::tuple dimensions_of(const Call& call, py::handle array, const char* argument, const char* layout) {
    py::list dimensions;
    for (py::handle dimension : array.attr(call.names<SwapNames>().shape)) {
        dimensions.append(py::int_(py::reinterpret_borrow<py::object>(dimension)));
    }
    if (dimensions.empty()) {
        throw_python_error(PyExc_ValueError,
                           py::str("forward takes {} along its first axis, shaped {}: a zero-dimensional array "
                                   "holds none")
                               .format(argument, layout));
    }
    return py::tuple(dimensions);
}

// The latent's shape, one row for all faces or one per face, of 512 values each. The copy into the source input
// would broadcast a latent of another shape, giving every row one value or the faces the wrong identities.
py::tuple latent_shape_for(const Call& call, py::handle latent, py::handle faces) {
    const py::tuple shape = dimensions_of(call, latent, "latent rows", "(faces, 512)");
    if (shape.size() == 1) {
        throw_python_error(PyExc_ValueError,
                           py::str("forward takes latent rows shaped (faces, 512), not a one-dimensional latent of "
                                   "shape {}: give one identity as an array of shape (1, 512)")
                               .format(shape));
    }
    if (shape.size() != 2 || !compare(shape[1], py::int_(latent_width), Py_EQ)) {
        throw_python_error(
            PyExc_ValueError,
            py::str("forward takes latent rows shaped (faces, 512): this latent has shape {}").format(shape));
    }
    if (!compare(shape[0], py::int_(1), Py_EQ) && !compare(shape[0], faces, Py_EQ)) {
        throw_python_error(PyExc_ValueError,
                           py::str("latent has {} rows of 512 values for {} faces: give one row for all faces or one "
                                   "row per face")
                               .format(shape[0], faces));
    }
    return shape;
}

// Why too many faces for the engine are refused: the most it runs at a time, and how to run no more.
py::str max_batch_advice(py::handle most) {
    const char* faces = as_size(most) == 1 ? "face" : "faces";
    return py::str(", so it runs at most {} {} at a time: give batch_get a max_batch of at most {}")
        .format(most, faces, most);
}

// Copies `value` into the input's buffer, making the buffer first (of the engine tensor's element type,
// converting in the copy) when there is none of `shape` yet, and binding it.
void fill_input(const Call& call, py::handle engine, py::handle ctx, py::handle logger, py::handle name,
                const py::tuple& shape, py::handle value) {
    const SwapNames& names = call.names<SwapNames>();
    py::object d_inputs = py::getattr(call.self(), names.d_inputs);
    py::object buffer = d_inputs[name];
    if (buffer.is_none() || !compare(py::getattr(buffer, names.shape), shape, Py_EQ)) {
        buffer = new_device_buffer(call, shape, tensor_element_type(call, import_tensorrt(), engine, name));
        replace_bound_buffer(call, ctx, logger, d_inputs, name, buffer);
    }
    buffer = d_inputs[name];
    if (call.state().assertions_enabled && buffer.is_none()) {
        throw_python_error(PyExc_AssertionError, nullptr);
    }
    // On CuPy's current stream; the object's stream runs the engine after it.
    buffer[py::slice(py::none(), py::none(), py::none())] = value;
}

py::object first_output_name(const Call& call, py::handle self) {
    py::object output_names = py::getattr(self, call.names<SwapNames>().output_names);
    if (py::len(output_names) == 0) {
        throw_python_error(PyExc_ValueError,
                           py::str("TrtSwapper's engine has no outputs: it needs one for the swapped faces"));
    }
    return output_names[py::int_(0)];
}

// Whether `difference / std` has the element type of `difference`, so that dividing in place gives the same
// values: a difference of floating-point values divided by a Python number, which takes the array's type.
bool quotient_keeps_type(const Call& call, py::handle difference, py::handle std) {
    const SwapNames& names = call.names<SwapNames>();
    if (!PyFloat_CheckExact(std.ptr()) && !PyLong_CheckExact(std.ptr())) {
        return false;
    }
    return contains(names.floating_point_kinds, py::getattr(py::getattr(difference, names.dtype), names.kind));
}

// (faces - mean) / std on every run, even where the constants change no value: the pass is the method's own.
// One temporary where the types allow: the difference, divided in place.
py::object normalised(const Call& call, py::handle faces, py::handle mean, py::handle std) {
    py::object difference = subtract(faces, mean);
    if (!quotient_keeps_type(call, difference, std)) {
        return true_divide(difference, std);
    }
    return in_place_true_divide(difference, std);
}

// No faces, no run: TensorRT takes no batch of none, and the prediction of none is known without it.
py::object prediction_of_no_faces(const Call& call, py::handle self, py::handle out_name) {
    const SwapNames& names = call.names<SwapNames>();
    py::object buffer = self.attr(names.d_outputs)[out_name];
    py::tuple buffer_shape(buffer.attr(names.shape));
    py::object shape =
        add(py::make_tuple(0), buffer_shape[py::slice(1, static_cast<Py_ssize_t>(buffer_shape.size()), 1)]);
    return new_device_buffer(call, shape, buffer.attr(names.dtype));
}

py::object forward(const Call& call) {
    const SwapNames& names = call.names<SwapNames>();
    py::handle self = call.self();
    py::handle batch = call.argument(1);
    py::handle latent = call.argument(2);
    require_engine_device(call, "TrtSwapper");
    const py::tuple img_shape = dimensions_of(call, batch, "a batch of faces", "(faces, 3, 128, 128)");
    const py::tuple lat_shape = latent_shape_for(call, latent, img_shape[0]);
    py::object target_name = py::getattr(self, names.target_name);
    py::object source_name = py::getattr(self, names.source_name);
    if (call.state().assertions_enabled && (target_name.is_none() || source_name.is_none())) {
        throw_python_error(PyExc_AssertionError, nullptr);
    }
    py::object out_name = first_output_name(call, self);
    if (as_size(img_shape[0]) == 0) {
        return prediction_of_no_faces(call, self, out_name);
    }

    py::object engine = py::getattr(self, names.engine);
    py::object ctx = py::getattr(self, names.ctx);
    py::object logger = logger_of(engine);
    set_input_shape(call, engine, ctx, logger, target_name, img_shape, max_batch_advice);
    set_input_shape(call, engine, ctx, logger, source_name, lat_shape, max_batch_advice);
    py::object mean = py::getattr(self, names.input_mean);
    py::object std = py::getattr(self, names.input_std);
    fill_input(call, engine, ctx, logger, target_name, img_shape, normalised(call, batch, mean, std));
    fill_input(call, engine, ctx, logger, source_name, lat_shape, latent);
    fit_output_buffers(call, self, ctx, logger);

    py::object stream = py::getattr(self, names.stream);
    order_after_current_stream(call, stream);
    execute_engine(call, ctx, logger, py::getattr(stream, names.ptr));
    call_method(stream, names.synchronize);
    py::object copy = py::getattr(call.global(names.cp), names.copy);
    return call_function(copy, py::object(py::getattr(self, names.d_outputs)[out_name]));
}

// All latent rows as one float32 (rows, 512) array: a list's entries each give their rows, in list order.
py::object gathered_latent_rows(const Call& call, py::handle latent) {
    const SwapNames& names = call.names<SwapNames>();
    auto rows_of = [&](py::handle value) {
        py::object asarray = py::getattr(call.global(names.cp), names.asarray);
        py::object rows = call_function(asarray, value, py::getattr(call.global(names.cp), names.float32));
        return call_method(rows, names.reshape, py::int_(-1), py::int_(latent_width));
    };
    if (!PyList_Check(latent.ptr())) {
        return rows_of(latent);
    }
    // A snapshot of the entries: converting one may run code that changes the list.
    py::tuple entries(py::reinterpret_borrow<py::object>(latent));
    py::list parts;
    for (py::handle entry : entries) {
        parts.append(rows_of(entry));
    }
    if (parts.size() == 1) {
        return parts[0];
    }
    if (parts.empty()) {
        py::object float32 = py::getattr(call.global(names.cp), names.float32);
        return new_device_buffer(call, py::make_tuple(0, latent_width), float32);
    }
    py::object concatenate = py::getattr(call.global(names.cp), names.concatenate);
    return call_function(concatenate, parts, keywords(names.gathered_latent_keywords, {.axis = py::int_(0)}));
}

py::object batch_get(const Call& call) {
    const SwapNames& names = call.names<SwapNames>();
    py::handle self = call.self();

    // As Python evaluates the call: the function first, then its arguments.
    py::object images_to_batch = py::getattr(call.global(names.px), names.images_to_batch);
    py::object scalefactor = true_divide(py::float_(1.0), py::getattr(self, names.input_std));
    py::object patch = py::getattr(self, names.patch);
    py::object mean = py::getattr(self, names.input_mean);
    py::object batch = call_function(images_to_batch, call.argument(1),
                                     keywords(names.trt_swapper_batch_keywords, {.scalefactor = scalefactor,
                                                                                 .size = py::make_tuple(patch, patch),
                                                                                 .mean = mean,
                                                                                 .swap_rb = py::handle(Py_True),
                                                                                 .layout = names.hwc}));

    py::object latent_rows = gathered_latent_rows(call, call.argument(2));
    LatentRows latent(call, latent_rows, face_count(call, batch));
    py::object preds = run_forward(call, self, batch, latent, call.argument(3));

    py::object batch_to_images = py::getattr(call.global(names.px), names.batch_to_images);
    return checked_image_list(call_function(
        batch_to_images, preds,
        keywords(names.trt_swapper_images_keywords, {.swap_rb = py::handle(Py_True), .layout = names.nchw})));
}

constexpr const char* batch_get_doc = "\n        Inference with TensorRT face swap model.\n        ";

const std::array methods = {
    MethodSpec{"__init__", signatures::constructor_parameters, signatures::constructor_defaults, "None", nullptr,
               construct},
    MethodSpec{"initialize", signatures::initialize_parameters, {}, "None", nullptr, initialize},
    MethodSpec{"forward", forward_parameters, {}, "cp.ndarray", "Forward pass using TensorRT", forward},
    MethodSpec{"batch_get", batch_get_parameters, batch_get_defaults, "list[cp.ndarray]", batch_get_doc, batch_get},
};

}  // namespace

const ClassSpec trt_swapper_class = {
    "TrtSwapper", "Face swapper using TensorRT for high-performance face identity transfer.", methods};

}  // namespace tessaro::swap
