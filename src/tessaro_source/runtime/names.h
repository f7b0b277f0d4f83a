// The attribute, keyword and module names the native code looks up, the texts it passes, and the keyword
// names of each call it makes, interned once per module.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaro {

namespace py = pybind11;

// X(member, "python name")
#define TESSARO_INTERNED_NAMES(X)                       \
    X(dunder_init, "__init__")                          \
    X(dunder_module, "__module__")                      \
    X(dunder_qualname, "__qualname__")                  \
    X(dunder_doc, "__doc__")                            \
    X(dunder_prepare, "__prepare__")                    \
    X(dunder_mro_entries, "__mro_entries__")            \
    X(dunder_orig_bases, "__orig_bases__")              \
    X(dunder_classcell, "__classcell__")                \
    X(dunder_enter, "__enter__")                        \
    X(dunder_exit, "__exit__")                          \
    X(os, "os")                                         \
    X(cp, "cp")                                         \
    X(onnxruntime, "onnxruntime")                       \
    X(px, "px")                                         \
    X(trt, "trt")                                       \
    X(print, "print")                                   \
    X(open, "open")                                     \
    X(read, "read")                                     \
    X(model_path, "model_path")                         \
    X(model_bytes, "model_bytes")                       \
    X(device, "device")                                 \
    X(device_id, "device_id")                           \
    X(initialize, "initialize")                         \
    X(forward, "forward")                               \
    X(preload_dlls, "preload_dlls")                     \
    X(SessionOptions, "SessionOptions")                 \
    X(InferenceSession, "InferenceSession")             \
    X(log_severity_level, "log_severity_level")         \
    X(log_verbosity_level, "log_verbosity_level")       \
    X(sess_options, "sess_options")                     \
    X(providers, "providers")                           \
    X(provider_options, "provider_options")             \
    X(get_inputs, "get_inputs")                         \
    X(get_outputs, "get_outputs")                       \
    X(get_providers, "get_providers")                   \
    X(name, "name")                                     \
    X(shape, "shape")                                   \
    X(session, "session")                               \
    X(input_size, "input_size")                         \
    X(input_shape, "input_shape")                       \
    X(input_name, "input_name")                         \
    X(input_names, "input_names")                       \
    X(output_names, "output_names")                     \
    X(input_mean, "input_mean")                         \
    X(input_std, "input_std")                           \
    X(use_kps, "use_kps")                               \
    X(anchor_ratio, "_anchor_ratio")                    \
    X(num_anchors, "_num_anchors")                      \
    X(fmc, "fmc")                                       \
    X(feat_stride_fpn, "_feat_stride_fpn")              \
    X(center_cache, "center_cache")                     \
    X(images_to_batch, "images_to_batch")               \
    X(batch_to_images, "batch_to_images")               \
    X(to_numpy, "to_numpy")                             \
    X(scalefactor, "scalefactor")                       \
    X(size, "size")                                     \
    X(mean, "mean")                                     \
    X(swap_rb, "swap_rb")                               \
    X(layout, "layout")                                 \
    X(run, "run")                                       \
    X(asarray, "asarray")                               \
    X(astype, "astype")                                 \
    X(reshape, "reshape")                               \
    X(float32, "float32")                               \
    X(mgrid, "mgrid")                                   \
    X(stack, "stack")                                   \
    X(where, "where")                                   \
    X(repeat, "repeat")                                 \
    X(concatenate, "concatenate")                       \
    X(axis, "axis")                                     \
    X(distance2bbox, "distance2bbox")                   \
    X(distance2kps, "distance2kps")                     \
    X(add_note, "add_note")                             \
    X(dunder_traceback, "__traceback__")                \
    X(path, "path")                                     \
    X(exists, "exists")                                 \
    X(onnx_to_trt_fixed_shape, "onnx_to_trt_fixed_shape") \
    X(precision, "precision")                           \
    X(Runtime, "Runtime")                               \
    X(deserialize_cuda_engine, "deserialize_cuda_engine") \
    X(set_tensor_address, "set_tensor_address")         \
    X(set_input_shape, "set_input_shape")               \
    X(execute_async_v3, "execute_async_v3")             \
    X(get_tensor_profile_shape, "get_tensor_profile_shape") \
    X(count, "count")                                   \
    X(describe_since, "describe_since")                 \
    X(cuda, "cuda")                                     \
    X(Device, "Device")                                 \
    X(Stream, "Stream")                                 \
    X(logger, "logger")                                 \
    X(runtime, "runtime")                               \
    X(engine, "engine")                                 \
    X(ctx, "ctx")                                       \
    X(stream, "stream")                                 \
    X(d_inputs, "d_inputs")                             \
    X(d_outputs, "d_outputs")                           \
    X(input_tensor, "input_tensor")                     \
    X(input_buffer, "input_buffer")                     \
    X(output_buffer, "output_buffer")                   \
    X(create_execution_context, "create_execution_context") \
    X(get_tensor_shape, "get_tensor_shape")             \
    X(get_tensor_dtype, "get_tensor_dtype")             \
    X(get_tensor_mode, "get_tensor_mode")               \
    X(nptype, "nptype")                                 \
    X(TensorIOMode, "TensorIOMode")                     \
    X(INPUT, "INPUT")                                   \
    X(empty, "empty")                                   \
    X(dtype, "dtype")                                   \
    X(kind, "kind")                                     \
    X(floating_point_kinds, "fc")                       \
    X(data, "data")                                     \
    X(ptr, "ptr")                                       \
    X(synchronize, "synchronize")                       \
    X(get_current_stream, "get_current_stream")         \
    X(record, "record")                                 \
    X(wait_event, "wait_event")                         \
    X(Event, "Event")                                   \
    X(disable_timing, "disable_timing")                 \
    X(getDevice, "getDevice")                           \
    X(id, "id")                                         \
    X(target_name, "target_name")                       \
    X(source_name, "source_name")                       \
    X(patch, "patch")                                   \
    X(OUTPUT, "OUTPUT")                                 \
    X(copy, "copy")                                     \
    X(Parameter, "Parameter")                           \
    X(POSITIONAL_OR_KEYWORD, "POSITIONAL_OR_KEYWORD")   \
    X(Signature, "Signature")                           \
    X(default_value, "default")                         \
    X(annotation, "annotation")                         \
    X(return_annotation, "return_annotation")           \
    X(return_key, "return")                             \
    X(read_binary, "rb")                                \
    X(hwc, "HWC")                                       \
    X(nchw, "NCHW")                                     \
    X(tf32, "tf32")                                     \
    X(cuda_provider, "CUDAExecutionProvider")           \
    X(cpu_provider, "CPUExecutionProvider")             \
    X(forward_pass_line, "TrtFaceDetection: Running forward pass...")

// X(member, names...): the keyword names of one call site, in the order that call passes them, as the
// tuple a vectorcall takes (python_calls.h). Each call site has its own, as each call in Python code has.
#define TESSARO_CALL_KEYWORDS(X)                                                  \
    X(detector_batch_keywords, scalefactor, size, mean)                           \
    X(trt_detector_batch_keywords, scalefactor, mean)                             \
    X(centre_grid_keywords, axis)                                                 \
    X(centre_copies_keywords, axis)                                               \
    X(device_buffer_keywords, dtype)                                              \
    X(stream_order_event_keywords, disable_timing)                                \
    X(joined_predictions_keywords, axis)                                          \
    X(repeated_latent_keywords, axis)                                             \
    X(gathered_latent_keywords, axis)                                             \
    X(onnx_swapper_batch_keywords, scalefactor, size, mean, swap_rb, layout)      \
    X(onnx_swapper_images_keywords, swap_rb, layout)                              \
    X(trt_swapper_batch_keywords, scalefactor, size, mean, swap_rb, layout)       \
    X(trt_swapper_images_keywords, swap_rb, layout)                               \
    X(session_keywords, sess_options, providers, provider_options)                \
    X(engine_build_keywords, precision)                                           \
    X(signature_parameter_keywords, default_value, annotation)                    \
    X(signature_keywords, return_annotation)

// Borrowed-looking handles that own one reference each, released by `clear`.
struct Names {
#define TESSARO_DECLARE_NAME(member, text) py::handle member;
    TESSARO_INTERNED_NAMES(TESSARO_DECLARE_NAME)
#undef TESSARO_DECLARE_NAME
#define TESSARO_DECLARE_KEYWORDS(member, ...) py::handle member;
    TESSARO_CALL_KEYWORDS(TESSARO_DECLARE_KEYWORDS)
#undef TESSARO_DECLARE_KEYWORDS

    // Returns false with a Python error set.
    bool intern();
    void clear() noexcept;
};

}  // namespace tessaro
