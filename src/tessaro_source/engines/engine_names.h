// The engines' names: the constructors' attributes and calls, ONNX Runtime's, TensorRT's and CuPy's, as the
// engines use them for both modules.
#pragma once

#include "runtime/names.h"

namespace tessaro {

#define TESSARO_ENGINE_NAMES(X)                             \
    X(dunder_init, "__init__")                              \
    X(os, "os")                                             \
    X(cp, "cp")                                             \
    X(onnxruntime, "onnxruntime")                           \
    X(px, "px")                                             \
    X(model_path, "model_path")                             \
    X(model_bytes, "model_bytes")                           \
    X(device, "device")                                     \
    X(device_id, "device_id")                               \
    X(initialize, "initialize")                             \
    X(path, "path")                                         \
    X(exists, "exists")                                     \
    X(onnx_to_trt_fixed_shape, "onnx_to_trt_fixed_shape")   \
    X(precision, "precision")                               \
    X(tf32, "tf32")                                         \
    X(preload_dlls, "preload_dlls")                         \
    X(SessionOptions, "SessionOptions")                     \
    X(InferenceSession, "InferenceSession")                 \
    X(log_severity_level, "log_severity_level")             \
    X(log_verbosity_level, "log_verbosity_level")           \
    X(sess_options, "sess_options")                         \
    X(providers, "providers")                               \
    X(provider_options, "provider_options")                 \
    X(cuda_provider, "CUDAExecutionProvider")               \
    X(cpu_provider, "CPUExecutionProvider")                 \
    X(get_inputs, "get_inputs")                             \
    X(get_outputs, "get_outputs")                           \
    X(get_providers, "get_providers")                       \
    X(name, "name")                                         \
    X(shape, "shape")                                       \
    X(cuda, "cuda")                                         \
    X(Device, "Device")                                     \
    X(runtime, "runtime")                                   \
    X(getDevice, "getDevice")                               \
    X(id, "id")                                             \
    X(get_current_stream, "get_current_stream")             \
    X(Event, "Event")                                       \
    X(disable_timing, "disable_timing")                     \
    X(record, "record")                                     \
    X(wait_event, "wait_event")                             \
    X(data, "data")                                         \
    X(ptr, "ptr")                                           \
    X(dtype, "dtype")                                       \
    X(deserialize_cuda_engine, "deserialize_cuda_engine")   \
    X(create_execution_context, "create_execution_context") \
    X(set_tensor_address, "set_tensor_address")             \
    X(set_input_shape, "set_input_shape")                   \
    X(execute_async_v3, "execute_async_v3")                 \
    X(get_tensor_profile_shape, "get_tensor_profile_shape") \
    X(get_tensor_shape, "get_tensor_shape")                 \
    X(get_tensor_dtype, "get_tensor_dtype")                 \
    X(get_tensor_mode, "get_tensor_mode")                   \
    X(nptype, "nptype")                                     \
    X(TensorIOMode, "TensorIOMode")                         \
    X(INPUT, "INPUT")                                       \
    X(OUTPUT, "OUTPUT")                                     \
    X(count, "count")                                       \
    X(describe_since, "describe_since")                     \
    X(d_outputs, "d_outputs")                               \
    X(output_names, "output_names")

#define TESSARO_ENGINE_KEYWORD_CALLS(X)                                             \
    X(session_keywords, SessionKeywords, sess_options, providers, provider_options) \
    X(engine_build_keywords, EngineBuildKeywords, precision)                        \
    X(device_buffer_keywords, DeviceBufferKeywords, dtype)                          \
    X(stream_order_event_keywords, StreamOrderEventKeywords, disable_timing)

TESSARO_ENGINE_KEYWORD_CALLS(TESSARO_DECLARE_KEYWORD_PACK)

class EngineNames : public RuntimeNames {
public:
    TESSARO_NAME_TABLE_MEMBERS(TESSARO_ENGINE_NAMES, TESSARO_ENGINE_KEYWORD_CALLS)
};

}  // namespace tessaro
