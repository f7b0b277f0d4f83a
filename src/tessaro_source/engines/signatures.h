// The parameter lists that all model classes share: the constructor and `initialize`.
#pragma once

#include <array>

#include "runtime/callable.h"

namespace tessaro::signatures {

inline constexpr std::array constructor_parameters = {
    Parameter{"self"},
    Parameter{"model_path", "str | None", ArgumentCheck::str_or_none},
    Parameter{"model_bytes", "bytes | None", ArgumentCheck::bytes_or_none},
    Parameter{"device", "str", ArgumentCheck::str},
};
inline constexpr std::array constructor_defaults = {
    DefaultValue::none_value(),
    DefaultValue::none_value(),
    DefaultValue::of("cuda"),
};

inline constexpr std::array initialize_parameters = {
    Parameter{"self"},
    Parameter{"model_bytes", "bytes", ArgumentCheck::bytes},
    Parameter{"device", "str", ArgumentCheck::str},
    Parameter{"device_id", "str", ArgumentCheck::str},
};
// The ONNX Runtime classes default `device_id`; the TensorRT ones take it always.
inline constexpr std::array onnx_initialize_defaults = {DefaultValue::of("0")};

}  // namespace tessaro::signatures
