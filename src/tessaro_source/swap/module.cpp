// The tessaro.swap extension module: its globals, bound in order at import. TensorRT is not among
// them: only TrtSwapper's set-up needs it.
#include "runtime/extension_module.h"
#include "runtime/imports.h"
#include "swap/swap_names.h"
#include "swap/swapper_classes.h"

namespace tessaro::swap {
namespace {

inline constexpr char module_name[] = "swap";

void populate(const ModuleSetup& setup, py::module_ module) {
    const SwapNames& names = setup.state.names<SwapNames>();
    bind_import(module, names.os, "os");
    bind_import(module, names.cp, "cupy");
    bind_import(module, names.onnxruntime, "onnxruntime");
    bind_import(module, names.px, "lumigrid");
    bind_from_package(module, "base", "BaseSwapper");
    py::object base = module.attr("BaseSwapper");
    module.attr("OnnxSwapper") = create_class(setup, module.ptr(), onnx_swapper_class, base);
    module.attr("TrtSwapper") = create_class(setup, module.ptr(), trt_swapper_class, base);
    module.attr("__test__") = py::dict();
}

}  // namespace
}  // namespace tessaro::swap

PyMODINIT_FUNC PyInit_swap() {
    return tessaro::ExtensionModule<tessaro::swap::module_name, tessaro::swap::SwapNames,
                                    tessaro::swap::populate>::init();
}
