// The two detector classes as the module creates them, and the signature their `forward` shares.
#pragma once

#include <array>

#include "runtime/classes.h"

namespace tessaro::detection {

inline constexpr std::array forward_parameters = {
    Parameter{"self"},
    Parameter{"image", "cp.ndarray"},
    Parameter{"threshold", "float", ArgumentCheck::to_float},
};
inline constexpr const char* forward_return_annotation = "tuple[list[cp.ndarray], list[cp.ndarray], list[cp.ndarray]]";

extern const ClassSpec onnx_detector_class;
extern const ClassSpec trt_detector_class;

}  // namespace tessaro::detection
