// What both swappers' batch_get share: the latent rows each run gets, chunking, the result test.
#include "swap/batching.h"

#include <algorithm>

#include "runtime/python_calls.h"
#include "runtime/python_ops.h"
#include "swap/swap_names.h"

namespace tessaro::swap {
namespace {

py::object faces(const py::object& batch, Py_ssize_t start, Py_ssize_t end) { return batch[py::slice(start, end, 1)]; }

// A network that drops or adds faces would pair the swapped faces with the wrong targets.
py::object checked_prediction(const Call& call, py::object prediction, Py_ssize_t faces_given) {
    const Py_ssize_t predicted = face_count(call, prediction);
    if (predicted != faces_given) {
        PyErr_Format(PyExc_ValueError, "forward returned %zd prediction%s for %zd face%s: one per face is needed",
                     predicted, predicted == 1 ? "" : "s", faces_given, faces_given == 1 ? "" : "s");
        throw py::error_already_set();
    }
    return prediction;
}

py::object join_along_faces(const Call& call, const py::list& parts) {
    const SwapNames& names = call.names<SwapNames>();
    py::object concatenate = py::getattr(call.global(names.cp), names.concatenate);
    return call_function(concatenate, parts, keywords(names.joined_predictions_keywords, {.axis = py::int_(0)}));
}

}  // namespace

Py_ssize_t face_count(const Call& call, const py::object& batch) {
    return as_size(py::tuple(py::getattr(batch, call.names<SwapNames>().shape))[0]);
}

LatentRows::LatentRows(const Call& call, py::object rows, Py_ssize_t faces_in_batch)
    : call_(call), rows_(std::move(rows)) {
    const Py_ssize_t row_count = face_count(call, rows_);
    one_identity_ = row_count == 1;
    if (!one_identity_ && row_count != faces_in_batch) {
        PyErr_Format(PyExc_ValueError,
                     "latent has %zd rows of 512 values for %zd faces: give one row for all faces or one row "
                     "per face",
                     row_count, faces_in_batch);
        throw py::error_already_set();
    }
}

py::object LatentRows::for_faces(Py_ssize_t start, Py_ssize_t end) const {
    if (!one_identity_) {
        return faces(rows_, start, end);
    }
    const SwapNames& names = call_.names<SwapNames>();
    py::object repeat = py::getattr(call_.global(names.cp), names.repeat);
    return call_function(repeat, rows_, py::int_(end - start),
                         keywords(names.repeated_latent_keywords, {.axis = py::int_(0)}));
}

py::object run_forward(const Call& call, py::handle swapper, const py::object& batch, const LatentRows& latent,
                       py::handle max_batch) {
    py::object forward = py::getattr(swapper, call.names<SwapNames>().forward);
    const Py_ssize_t batch_size = face_count(call, batch);
    // max_batch is any Python int: compare before taking it as a size.
    if (!compare(max_batch, py::int_(batch_size), Py_LT)) {
        return checked_prediction(call, call_function(forward, batch, latent.for_faces(0, batch_size)), batch_size);
    }
    if (compare(max_batch, py::int_(1), Py_LT)) {
        PyErr_Format(PyExc_ValueError, "max_batch must be at least 1 to split %zd faces into runs, got %R", batch_size,
                     max_batch.ptr());
        throw py::error_already_set();
    }
    const Py_ssize_t chunk = as_size(max_batch);
    py::list preds;
    for (Py_ssize_t start = 0, end = 0; start < batch_size; start = end) {
        end = start + std::min(chunk, batch_size - start);
        py::object batch_part = faces(batch, start, end);
        py::object latent_part = latent.for_faces(start, end);
        py::object prediction = call_function(forward, batch_part, latent_part);
        preds.append(checked_prediction(call, std::move(prediction), end - start));
    }
    return join_along_faces(call, preds);
}

py::object checked_image_list(py::object images) {
    if (!images.is_none() && !PyList_CheckExact(images.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(images.ptr())->tp_name);
        throw py::error_already_set();
    }
    return images;
}

}  // namespace tessaro::swap
