// The anchor layout of a detection network and the decoding of its outputs, for both detectors.
#include "detection/anchors.h"

#include <array>
#include <optional>

#include "detection/detection_names.h"
#include "runtime/errors.h"
#include "runtime/python_calls.h"
#include "runtime/python_ops.h"

namespace tessaro::detection {
namespace {

// Anchor centres are cached per (height, width, stride) up to this many keys.
constexpr Py_ssize_t centre_cache_capacity = 100;

struct AnchorLayout {
    long feature_map_count;
    std::span<const long> strides;
    bool two_anchors;
    bool landmarks;
};

constexpr std::array<long, 3> three_strides = {8, 16, 32};
constexpr std::array<long, 5> five_strides = {8, 16, 32, 64, 128};

// The layout is not in the model's metadata: it follows from how many outputs the model has.
std::optional<AnchorLayout> layout_for_output_count(Py_ssize_t output_count) {
    switch (output_count) {
        case 6:
            return AnchorLayout{3, three_strides, true, false};
        case 9:
            return AnchorLayout{3, three_strides, true, true};
        case 10:
            return AnchorLayout{5, five_strides, false, false};
        case 15:
            return AnchorLayout{5, five_strides, false, true};
        default:
            return std::nullopt;
    }
}

py::list as_list(std::span<const long> values) {
    py::list list;
    for (long value : values) {
        list.append(value);
    }
    return list;
}

// One stride's anchor grid over the network input. Sizes are Python ints: a huge input or anchor
// count stays exact, and so does the message that refuses the outputs which cannot fit it.
struct StrideGrid {
    py::object stride;
    py::object height;  // feature map rows: input height // stride
    py::object width;
    py::object anchors_per_cell;
    py::object anchor_count;  // height * width * anchors per cell: the rows of each of its outputs
};

StrideGrid grid_of_stride(py::handle stride, py::handle input_height, py::handle input_width,
                          py::handle anchors_per_cell) {
    py::object height = floor_divide(input_height, stride);
    py::object width = floor_divide(input_width, stride);
    py::object anchor_count = multiply(multiply(height, width), anchors_per_cell);
    return {py::reinterpret_borrow<py::object>(stride), height, width,
            py::reinterpret_borrow<py::object>(anchors_per_cell), anchor_count};
}

// What one output of a stride holds for each anchor, in its columns.
struct OutputKind {
    const char* content;
    long columns;
};
constexpr OutputKind face_scores{"scores", 1};
constexpr OutputKind box_distances{"box distances", 4};
constexpr OutputKind landmark_offsets{"landmark offsets", 10};

// One output of a stride, as (anchors, values) rows. Exported detectors often keep a leading batch
// axis of one, (1, N, C); that single entry is the (N, C) the decoding needs. Rows that do not match
// the grid, or columns that are not what the output holds (outputs in another order than scores,
// boxes, landmarks), would decode into garbage, so they are refused here.
py::object rows_of_output(const Call& call, py::handle detector, const py::list& net_outs, py::handle index,
                          const StrideGrid& grid, const OutputKind& kind) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::object output = net_outs[index];
    py::tuple shape(py::getattr(output, names.shape));
    py::object rows = output;
    if (shape.size() == 3 && as_size(shape[0]) == 1) {
        rows = output[py::int_(0)];
    }
    py::tuple row_shape(py::getattr(rows, names.shape));
    if (row_shape.empty() || !compare(row_shape[0], grid.anchor_count, Py_EQ)) {
        py::str message("Output {!r} has shape {}, which does not fit the anchor grid of stride {}: expected {} rows "
                        "({} x {} cells x {} anchors)");
        throw_python_error(PyExc_ValueError,
                           message.format(detector.attr(names.output_names)[index], shape, grid.stride,
                                          grid.anchor_count, grid.height, grid.width, grid.anchors_per_cell));
    }
    if (row_shape.size() != 2 || !compare(row_shape[1], py::int_(kind.columns), Py_EQ)) {
        py::str message("Output {!r} has shape {}, which does not hold the {} of stride {}: expected {} column{} "
                        "per anchor");
        throw_python_error(PyExc_ValueError,
                           message.format(detector.attr(names.output_names)[index], shape, kind.content, grid.stride,
                                          kind.columns, kind.columns == 1 ? "" : "s"));
    }
    return rows;
}

// `rows.astype(cp.float32)`: a float32 copy.
py::object as_float32(const Call& call, const py::object& rows) {
    const DetectionNames& names = call.names<DetectionNames>();
    return call_method(rows, names.astype, py::getattr(call.global(names.cp), names.float32));
}

py::object float32_times_stride(const Call& call, const py::object& rows, const StrideGrid& grid) {
    return multiply(as_float32(call, rows), grid.stride);
}

// The (x, y) centre of every anchor, row by row, each cell's anchors consecutive.
py::object compute_anchor_centres(const Call& call, const StrideGrid& grid) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::object stack = py::getattr(call.global(names.cp), names.stack);
    py::tuple ranges =
        py::make_tuple(py::slice(py::int_(0), grid.height, py::none()), py::slice(py::int_(0), grid.width, py::none()));
    py::object row_and_column = py::getattr(call.global(names.cp), names.mgrid)[ranges];
    py::object column_and_row = row_and_column[py::slice(py::none(), py::none(), py::int_(-1))];
    py::object centres = as_float32(
        call, call_function(stack, column_and_row, keywords(names.centre_grid_keywords, {.axis = py::int_(-1)})));
    centres = call_method(multiply(centres, grid.stride), names.reshape, py::make_tuple(-1, 2));
    if (compare(grid.anchors_per_cell, py::int_(1), Py_GT)) {
        stack = py::getattr(call.global(names.cp), names.stack);
        py::list one_copy;
        one_copy.append(centres);
        py::object copies = multiply(one_copy, grid.anchors_per_cell);
        centres = call_function(stack, copies, keywords(names.centre_copies_keywords, {.axis = py::int_(1)}));
        centres = call_method(centres, names.reshape, py::make_tuple(-1, 2));
    }
    return centres;
}

// `cache[key]` if `key in cache`, else a null object. A plain dict is asked once, for the same answer.
py::object cache_entry(const py::object& cache, const py::tuple& key) {
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject* entry = PyDict_GetItemWithError(cache.ptr(), key.ptr());
        if (!entry && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(entry);
    }
    const int cached = PySequence_Contains(cache.ptr(), key.ptr());
    if (cached < 0) {
        throw py::error_already_set();
    }
    return cached ? py::object(cache[key]) : py::object();
}

// The cache's key leaves out the anchors per cell, which `initialize` may change: an entry made for
// another layout has another row count, and is neither used nor replaced.
py::object anchor_centres(const Call& call, py::handle detector, const StrideGrid& grid) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::object cache = py::getattr(detector, names.center_cache);
    py::tuple key = py::make_tuple(grid.height, grid.width, grid.stride);
    py::object cached = cache_entry(cache, key);
    if (cached) {
        py::tuple shape(py::getattr(cached, names.shape));
        if (!shape.empty() && compare(shape[0], grid.anchor_count, Py_EQ)) {
            return cached;
        }
    }
    py::object centres = compute_anchor_centres(call, grid);
    if (!cached && py::len(cache) < static_cast<std::size_t>(centre_cache_capacity)) {
        cache[key] = centres;
    }
    return centres;
}

}  // namespace

void record_anchor_layout(const Call& call, py::handle detector, Py_ssize_t output_count) {
    const DetectionNames& names = call.names<DetectionNames>();
    detector.attr(names.use_kps) = false;
    detector.attr(names.anchor_ratio) = 1.0;
    detector.attr(names.num_anchors) = 1;
    const std::optional<AnchorLayout> layout = layout_for_output_count(output_count);
    if (!layout) {
        return;
    }
    detector.attr(names.fmc) = layout->feature_map_count;
    detector.attr(names.feat_stride_fpn) = as_list(layout->strides);
    if (layout->two_anchors) {
        detector.attr(names.num_anchors) = 2;
    }
    if (layout->landmarks) {
        detector.attr(names.use_kps) = true;
    }
}

py::tuple decode_detections(const Call& call, py::handle detector, const py::list& net_outs, py::handle threshold,
                            py::handle height, py::handle width) {
    const DetectionNames& names = call.names<DetectionNames>();
    py::list scores_list;
    py::list bboxes_list;
    py::list kpss_list;
    // Output positions follow Python's arithmetic and indexing: `fmc` is whatever the detector holds.
    py::object fmc = py::getattr(detector, names.fmc);
    py::object strides = py::getattr(detector, names.feat_stride_fpn);
    py::object anchors_per_cell = py::getattr(detector, names.num_anchors);
    const bool use_kps = is_true(py::getattr(detector, names.use_kps));

    Py_ssize_t position = 0;
    for (py::handle stride : strides) {
        const StrideGrid grid = grid_of_stride(stride, height, width, anchors_per_cell);
        py::int_ idx(position);

        py::object scores = as_float32(call, rows_of_output(call, detector, net_outs, idx, grid, face_scores));
        py::object bbox_rows = rows_of_output(call, detector, net_outs, add(idx, fmc), grid, box_distances);
        py::object bbox_preds = float32_times_stride(call, bbox_rows, grid);
        py::object centres = anchor_centres(call, detector, grid);

        py::object selected = greater_or_equal(scores, threshold);
        py::object pos_inds = call_method(call.global(names.cp), names.where, selected)[py::int_(0)];
        py::object bboxes = call_method(detector, names.distance2bbox, centres, bbox_preds);
        scores_list.append(scores[pos_inds]);
        bboxes_list.append(bboxes[pos_inds]);
        if (use_kps) {
            py::object kps_index = add(idx, multiply(py::int_(2), fmc));
            py::object kps_rows = rows_of_output(call, detector, net_outs, kps_index, grid, landmark_offsets);
            py::object kps_preds = float32_times_stride(call, kps_rows, grid);
            py::object kpss = call_method(detector, names.distance2kps, centres, kps_preds);
            // By the point count, not -1: a stride without anchors has no size to infer it from.
            py::tuple kpss_shape(py::getattr(kpss, names.shape));
            py::object points = floor_divide(kpss_shape[1], py::int_(2));
            kpss = call_method(kpss, names.reshape, py::make_tuple(kpss_shape[0], points, 2));
            kpss_list.append(kpss[pos_inds]);
        }
        ++position;
    }
    return py::make_tuple(scores_list, bboxes_list, kpss_list);
}

}  // namespace tessaro::detection
