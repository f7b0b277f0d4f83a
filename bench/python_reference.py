"""The native `OnnxDetector.forward` and `OnnxSwapper.batch_get` written as plain Python, call for call: the
reference that the native layer's own cost is measured against.

Like the native methods these read ``cp`` and ``px`` from their module's globals at each call, so a
benchmark can put the same stubs under both. ``bench_native_calls.py`` checks that they still give
what the native methods give before it times them.
"""

from __future__ import annotations

import cupy as cp
import lumigrid as px

LATENT_WIDTH = 512
# What each output of a stride holds per anchor, and in how many columns.
FACE_SCORES = ("scores", 1)
BOX_DISTANCES = ("box distances", 4)
LANDMARK_OFFSETS = ("landmark offsets", 10)


def forward(self, image, threshold):
    # The native binder converts the threshold before the body runs.
    threshold = float(threshold)
    device_batch = px.images_to_batch(
        image, scalefactor=1.0 / self.input_std, size=self.input_size, mean=self.input_mean
    )
    batch = px.to_numpy(device_batch)
    net_outs = [cp.asarray(output) for output in self.session.run(self.output_names, {self.input_name: batch})]
    return decode_detections(self, net_outs, threshold, batch.shape[2], batch.shape[3])


def decode_detections(detector, net_outs, threshold, height, width):
    scores_list, bboxes_list, kpss_list = [], [], []
    fmc = detector.fmc
    anchors_per_cell = detector._num_anchors
    use_kps = bool(detector.use_kps)
    for idx, stride in enumerate(detector._feat_stride_fpn):
        grid = (height // stride, width // stride, stride)
        anchor_count = grid[0] * grid[1] * anchors_per_cell
        scores = rows_of_output(detector, net_outs, idx, grid, anchor_count, FACE_SCORES).astype(cp.float32)
        bbox_rows = rows_of_output(detector, net_outs, idx + fmc, grid, anchor_count, BOX_DISTANCES)
        bbox_preds = bbox_rows.astype(cp.float32) * stride
        centres = anchor_centres(detector, grid, anchors_per_cell, anchor_count)
        pos_inds = cp.where(scores >= threshold)[0]
        bboxes = detector.distance2bbox(centres, bbox_preds)
        scores_list.append(scores[pos_inds])
        bboxes_list.append(bboxes[pos_inds])
        if use_kps:
            kps_rows = rows_of_output(detector, net_outs, idx + 2 * fmc, grid, anchor_count, LANDMARK_OFFSETS)
            kps_preds = kps_rows.astype(cp.float32) * stride
            kpss = detector.distance2kps(centres, kps_preds)
            kpss = kpss.reshape((kpss.shape[0], -1, 2))
            kpss_list.append(kpss[pos_inds])
    return scores_list, bboxes_list, kpss_list


def rows_of_output(detector, net_outs, index, grid, anchor_count, kind):
    output = net_outs[index]
    shape = tuple(output.shape)
    rows = output[0] if len(shape) == 3 and shape[0] == 1 else output
    row_shape = tuple(rows.shape)
    height, width, stride = grid
    if not row_shape or row_shape[0] != anchor_count:
        raise ValueError(
            f"Output {detector.output_names[index]!r} has shape {shape}, which does not fit the anchor grid of "
            f"stride {stride}: expected {anchor_count} rows ({height} x {width} cells x "
            f"{detector._num_anchors} anchors)"
        )
    content, columns = kind
    if len(row_shape) != 2 or row_shape[1] != columns:
        raise ValueError(
            f"Output {detector.output_names[index]!r} has shape {shape}, which does not hold the {content} of "
            f"stride {stride}: expected {columns} column{'' if columns == 1 else 's'} per anchor"
        )
    return rows


def anchor_centres(detector, grid, anchors_per_cell, anchor_count):
    cache = detector.center_cache
    cached = grid in cache
    if cached:
        centres = cache[grid]
        shape = tuple(centres.shape)
        if shape and shape[0] == anchor_count:
            return centres
    height, width, stride = grid
    centres = cp.stack(cp.mgrid[0:height, 0:width][::-1], axis=-1).astype(cp.float32)
    centres = (centres * stride).reshape((-1, 2))
    if anchors_per_cell > 1:
        centres = cp.stack([centres] * anchors_per_cell, axis=1).reshape((-1, 2))
    if not cached and len(cache) < 100:
        cache[grid] = centres
    return centres


def batch_get(self, target_images, latent, max_batch=16):
    # The native binder's checks of the declared types.
    if type(target_images) is not list:
        raise TypeError(
            f"Argument 'target_images' has incorrect type (expected list, got {type(target_images).__name__})"
        )
    if type(max_batch) is not int:
        raise TypeError(f"Argument 'max_batch' has incorrect type (expected int, got {type(max_batch).__name__})")
    batch = px.images_to_batch(
        target_images,
        scalefactor=1.0 / self.input_std,
        size=self.input_size,
        mean=self.input_mean,
        swap_rb=True,
        layout="HWC",
    )
    latent_rows = LatentRows(cp.asarray(latent, cp.float32).reshape(-1, LATENT_WIDTH), batch.shape[0])
    preds = run_forward(self, batch, latent_rows, max_batch)
    images = px.batch_to_images(preds, swap_rb=True, layout="NCHW")
    if images is not None and type(images) is not list:
        raise TypeError(f"Expected list, got {type(images).__name__}")
    return images


class LatentRows:
    def __init__(self, rows, faces_in_batch):
        self.rows = rows
        row_count = rows.shape[0]
        self.one_identity = row_count == 1
        if not self.one_identity and row_count != faces_in_batch:
            raise ValueError(
                f"latent has {row_count} rows of 512 values for {faces_in_batch} faces: give one row "
                f"for all faces or one row per face"
            )

    def for_faces(self, start, end):
        if not self.one_identity:
            return self.rows[start:end]
        return cp.repeat(self.rows, end - start, axis=0)


def run_forward(swapper, batch, latent_rows, max_batch):
    forward = swapper.forward
    batch_size = batch.shape[0]
    if not max_batch < batch_size:
        return checked_prediction(forward(batch, latent_rows.for_faces(0, batch_size)), batch_size)
    if max_batch < 1:
        raise ValueError(f"max_batch must be at least 1 to split {batch_size} faces into runs, got {max_batch!r}")
    preds = []
    for start in range(0, batch_size, max_batch):
        end = min(start + max_batch, batch_size)
        preds.append(checked_prediction(forward(batch[start:end], latent_rows.for_faces(start, end)), end - start))
    return cp.concatenate(preds, axis=0)


def checked_prediction(prediction, faces_given):
    predicted = prediction.shape[0]
    if predicted != faces_given:
        raise ValueError(
            f"forward returned {predicted} prediction{'s' * (predicted != 1)} for {faces_given} "
            f"face{'s' * (faces_given != 1)}: one per face is needed"
        )
    return prediction
