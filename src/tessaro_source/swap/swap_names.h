// The swap module's names: the swappers' attributes, the batching's array calls, the texts they pass.
#pragma once

#include "engines/engine_names.h"

namespace tessaro::swap {

#define TESSARO_SWAP_NAMES(X)             \
    X(forward, "forward")                 \
    X(session, "session")                 \
    X(input_names, "input_names")         \
    X(input_size, "input_size")           \
    X(input_mean, "input_mean")           \
    X(input_std, "input_std")             \
    X(images_to_batch, "images_to_batch") \
    X(batch_to_images, "batch_to_images") \
    X(to_numpy, "to_numpy")               \
    X(scalefactor, "scalefactor")         \
    X(size, "size")                       \
    X(mean, "mean")                       \
    X(swap_rb, "swap_rb")                 \
    X(layout, "layout")                   \
    X(hwc, "HWC")                         \
    X(nchw, "NCHW")                       \
    X(run, "run")                         \
    X(asarray, "asarray")                 \
    X(reshape, "reshape")                 \
    X(float32, "float32")                 \
    X(repeat, "repeat")                   \
    X(concatenate, "concatenate")         \
    X(axis, "axis")                       \
    X(copy, "copy")                       \
    X(kind, "kind")                       \
    X(floating_point_kinds, "fc")         \
    X(Runtime, "Runtime")                 \
    X(Stream, "Stream")                   \
    X(synchronize, "synchronize")         \
    X(engine, "engine")                   \
    X(ctx, "ctx")                         \
    X(stream, "stream")                   \
    X(d_inputs, "d_inputs")               \
    X(target_name, "target_name")         \
    X(source_name, "source_name")         \
    X(patch, "patch")

#define TESSARO_SWAP_KEYWORD_CALLS(X)                                                                  \
    X(joined_predictions_keywords, JoinedPredictionsKeywords, axis)                                    \
    X(repeated_latent_keywords, RepeatedLatentKeywords, axis)                                          \
    X(gathered_latent_keywords, GatheredLatentKeywords, axis)                                          \
    X(onnx_swapper_batch_keywords, OnnxSwapperBatchKeywords, scalefactor, size, mean, swap_rb, layout) \
    X(onnx_swapper_images_keywords, OnnxSwapperImagesKeywords, swap_rb, layout)                        \
    X(trt_swapper_batch_keywords, TrtSwapperBatchKeywords, scalefactor, size, mean, swap_rb, layout)   \
    X(trt_swapper_images_keywords, TrtSwapperImagesKeywords, swap_rb, layout)

TESSARO_SWAP_KEYWORD_CALLS(TESSARO_DECLARE_KEYWORD_PACK)

class SwapNames : public EngineNames {
public:
    TESSARO_NAME_TABLE_MEMBERS(TESSARO_SWAP_NAMES, TESSARO_SWAP_KEYWORD_CALLS)
};

}  // namespace tessaro::swap
