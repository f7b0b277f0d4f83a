// The two swapper classes as the module creates them, and the signatures their methods share.
#pragma once

#include <array>

#include "runtime/classes.h"

namespace tessaro::swap {

inline constexpr std::array forward_parameters = {
    Parameter{"self"},
    Parameter{"batch", "cp.ndarray"},
    Parameter{"latent", "cp.ndarray"},
};

inline constexpr std::array batch_get_parameters = {
    Parameter{"self"},
    Parameter{"target_images", "list[cp.ndarray]", ArgumentCheck::list},
    Parameter{"latent", "cp.ndarray | list[cp.ndarray]"},
    Parameter{"max_batch", "int", ArgumentCheck::int_exact},
};
inline constexpr std::array batch_get_defaults = {DefaultValue::of(16L)};

extern const ClassSpec onnx_swapper_class;
extern const ClassSpec trt_swapper_class;

}  // namespace tessaro::swap
