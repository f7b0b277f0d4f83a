// The detection module's names: the detectors' attributes, the anchor decoding's array calls, the texts they pass.
#pragma once

#include "engines/engine_names.h"

namespace tessaro::detection {

#define TESSARO_DETECTION_NAMES(X)         \
    X(trt, "trt")                          \
    X(session, "session")                  \
    X(input_size, "input_size")            \
    X(input_shape, "input_shape")          \
    X(input_name, "input_name")            \
    X(input_mean, "input_mean")            \
    X(input_std, "input_std")              \
    X(use_kps, "use_kps")                  \
    X(anchor_ratio, "_anchor_ratio")       \
    X(num_anchors, "_num_anchors")         \
    X(fmc, "fmc")                          \
    X(feat_stride_fpn, "_feat_stride_fpn") \
    X(center_cache, "center_cache")        \
    X(images_to_batch, "images_to_batch")  \
    X(to_numpy, "to_numpy")                \
    X(scalefactor, "scalefactor")          \
    X(size, "size")                        \
    X(mean, "mean")                        \
    X(run, "run")                          \
    X(asarray, "asarray")                  \
    X(astype, "astype")                    \
    X(reshape, "reshape")                  \
    X(float32, "float32")                  \
    X(mgrid, "mgrid")                      \
    X(stack, "stack")                      \
    X(where, "where")                      \
    X(axis, "axis")                        \
    X(distance2bbox, "distance2bbox")      \
    X(distance2kps, "distance2kps")        \
    X(Runtime, "Runtime")                  \
    X(Stream, "Stream")                    \
    X(synchronize, "synchronize")          \
    X(logger, "logger")                    \
    X(engine, "engine")                    \
    X(ctx, "ctx")                          \
    X(stream, "stream")                    \
    X(d_inputs, "d_inputs")                \
    X(input_tensor, "input_tensor")        \
    X(input_buffer, "input_buffer")        \
    X(output_buffer, "output_buffer")      \
    X(forward_pass_line, "TrtFaceDetection: Running forward pass...")

#define TESSARO_DETECTION_KEYWORD_CALLS(X)                                      \
    X(detector_batch_keywords, DetectorBatchKeywords, scalefactor, size, mean)  \
    X(trt_detector_batch_keywords, TrtDetectorBatchKeywords, scalefactor, mean) \
    X(centre_grid_keywords, CentreGridKeywords, axis)                           \
    X(centre_copies_keywords, CentreCopiesKeywords, axis)

TESSARO_DETECTION_KEYWORD_CALLS(TESSARO_DECLARE_KEYWORD_PACK)

class DetectionNames : public EngineNames {
public:
    TESSARO_NAME_TABLE_MEMBERS(TESSARO_DETECTION_NAMES, TESSARO_DETECTION_KEYWORD_CALLS)
};

}  // namespace tessaro::detection
