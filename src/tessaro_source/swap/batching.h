// What both swappers' batch_get share: the latent rows each run gets, chunking, the result test.
#pragma once

#include "runtime/callable.h"

namespace tessaro::swap {

// The number of faces in a batch (or of rows in a latent): its extent along axis 0.
Py_ssize_t face_count(const Call& call, const py::object& batch);

// Latents come as rows of 512 values: one row is one identity for every face; as many rows as
// faces give each face its own. Any other count would pair faces with the wrong identity.
class LatentRows {
public:
    // `rows` is a float32 device array of shape (rows, 512). Raises ValueError for a row count
    // that is neither one nor `faces_in_batch`.
    LatentRows(const Call& call, py::object rows, Py_ssize_t faces_in_batch);

    // The rows for faces `start` to `end` - 1, one per face.
    py::object for_faces(Py_ssize_t start, Py_ssize_t end) const;

private:
    const Call& call_;
    py::object rows_;
    bool one_identity_;
};

// `swapper.forward` over the faces of `batch`: one run when they number at most `max_batch`, else
// runs of at most `max_batch` faces joined in face order. Raises ValueError when a run returns
// another number of predictions than it was given faces.
py::object run_forward(const Call& call, py::handle swapper, const py::object& batch, const LatentRows& latent,
                       py::handle max_batch);

// The declared result type of batch_get: exactly a list, or None.
py::object checked_image_list(py::object images);

}  // namespace tessaro::swap
