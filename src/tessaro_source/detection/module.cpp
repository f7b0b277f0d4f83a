// The tessaro.detection extension module: its globals, bound in order at import.
#include "detection/detection_names.h"
#include "detection/detector_classes.h"
#include "runtime/extension_module.h"
#include "runtime/imports.h"

namespace tessaro::detection {
namespace {

inline constexpr char module_name[] = "detection";

void populate(const ModuleSetup& setup, py::module_ module) {
    const DetectionNames& names = setup.state.names<DetectionNames>();
    bind_import(module, names.os, "os");
    bind_import(module, names.cp, "cupy");
    bind_import(module, names.onnxruntime, "onnxruntime");
    bind_import(module, names.px, "lumigrid");
    bind_import(module, names.trt, "tensorrt");
    bind_from_package(module, "base", "BaseDetector");
    py::object base = module.attr("BaseDetector");
    module.attr("OnnxDetector") = create_class(setup, module.ptr(), onnx_detector_class, base);
    module.attr("TrtDetector") = create_class(setup, module.ptr(), trt_detector_class, base);
    module.attr("__test__") = py::dict();
}

}  // namespace
}  // namespace tessaro::detection

PyMODINIT_FUNC PyInit_detection() {
    return tessaro::ExtensionModule<tessaro::detection::module_name, tessaro::detection::DetectionNames,
                                    tessaro::detection::populate>::init();
}
