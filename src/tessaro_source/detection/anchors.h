// The anchor layout of a detection network and the decoding of its outputs, for both detectors.
#pragma once

#include "runtime/callable.h"

namespace tessaro::detection {

// Stores `use_kps`, `_anchor_ratio`, `_num_anchors` and, for a known output count, `fmc` and
// `_feat_stride_fpn` on the detector.
void record_anchor_layout(const Call& call, py::handle detector, Py_ssize_t output_count);

// The detection result `(scores_list, bboxes_list, kpss_list)` from the network outputs (device
// arrays, in `output_names` order) of an input of `height` by `width` pixels.
py::tuple decode_detections(const Call& call, py::handle detector, const py::list& net_outs, py::handle threshold,
                            py::handle height, py::handle width);

}  // namespace tessaro::detection
