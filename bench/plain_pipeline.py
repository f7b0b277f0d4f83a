"""The plain host pipeline a user would write for the same job, as the peer `tessaro swap` is set against: ONNX
Runtime on the same models, OpenCV's resize and warpAffine, NumPy, and PyAV with the command's encoder settings.

Each frame: letterboxed to the detector's input (cv2.resize into a black canvas), the detector's candidates
decoded per stride and suppressed (cv2.dnn.NMSBoxes), each face cut out by warpAffine through the similarity
fit of its landmarks to the command's face template, all faces of a batch of frames swapped in runs of the
command's batch size, and each swapped crop warped back over its face's box with the same feathered mask.
"""

from __future__ import annotations

from fractions import Fraction
from pathlib import Path

import av
import cv2
import numpy as np
import onnxruntime

from tessaro.media.images import PNG_COMPRESS_LEVEL

THRESHOLD = 0.5
NMS_THRESHOLD = 0.4
STRIDES = (8, 16, 32)
ANCHORS_PER_CELL = 2
# The face template of a 128-pixel crop (the command's) and its feathered mask: 0 within 2 pixels of the edge,
# rising smoothly to 1 over the next 16.
TEMPLATE = np.array([[43.0, 46.0], [84.0, 46.0], [63.5, 72.0], [47.5, 91.5], [79.5, 91.5]])
CROP = 128
MAX_BATCH = 16


def feathered_mask(size: int = CROP, margin: float = 2.0, feather: float = 16.0) -> np.ndarray:
    centre = (size - 1) / 2
    distance = np.abs(np.arange(size) - centre)
    to_edge = size / 2 - np.maximum(distance[:, None], distance[None, :])
    ramp = np.clip((to_edge - margin) / feather, 0, 1)
    return (ramp * ramp * (3 - 2 * ramp)).astype(np.float32)


def similarity(source: np.ndarray, target: np.ndarray) -> np.ndarray:
    """The 2x3 rotation, scale and shift taking `source` points closest to `target` (Umeyama)."""
    source_mean, target_mean = source.mean(0), target.mean(0)
    source_centred, target_centred = source - source_mean, target - target_mean
    u, singular, vt = np.linalg.svd(target_centred.T @ source_centred / len(source))
    signs = np.array([1.0, np.sign(np.linalg.det(u) * np.linalg.det(vt))])
    rotation = u @ np.diag(signs) @ vt
    scale = (singular * signs).sum() / (source_centred**2).sum(1).mean()
    return np.hstack([scale * rotation, (target_mean - scale * rotation @ source_mean)[:, None]])


class PlainSwap:
    """The pipeline's models and its per-frame work."""

    def __init__(self, detector: Path, swapper: Path, latent: np.ndarray, threads: int) -> None:
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = threads
        options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        providers = ["CPUExecutionProvider"]
        self.detector = onnxruntime.InferenceSession(str(detector), options, providers=providers)
        self.swapper = onnxruntime.InferenceSession(str(swapper), options, providers=providers)
        self.detector_input = self.detector.get_inputs()[0].name
        self.swapper_inputs = [tensor.name for tensor in self.swapper.get_inputs()]
        self.latent = latent.reshape(1, -1).astype(np.float32)
        self.mask = feathered_mask()
        self.anchors = {}
        cv2.setNumThreads(threads)

    def faces(self, frame: np.ndarray) -> list[np.ndarray]:
        """The landmarks (5, 2) of each face found in a BGR frame."""
        height, width = frame.shape[:2]
        scale = min(640 / width, 640 / height)
        canvas = np.zeros((640, 640, 3), np.uint8)
        scaled = cv2.resize(frame, (round(width * scale), round(height * scale)), interpolation=cv2.INTER_AREA)
        canvas[: scaled.shape[0], : scaled.shape[1]] = scaled
        blob = ((canvas.astype(np.float32) - 127.5) / 128).transpose(2, 0, 1)[None]
        outputs = self.detector.run(None, {self.detector_input: blob})
        scores, boxes, points = [], [], []
        for index, stride in enumerate(STRIDES):
            centres = self._anchors(stride)
            score = outputs[index].reshape(-1)
            keep = score >= THRESHOLD
            distances = outputs[index + 3].reshape(-1, 4)[keep] * stride
            offsets = outputs[index + 6].reshape(-1, 10)[keep] * stride
            kept = centres[keep]
            scores.append(score[keep])
            boxes.append(np.hstack([kept - distances[:, :2], kept + distances[:, 2:]]))
            points.append((np.tile(kept, 5) + offsets).reshape(-1, 5, 2))
        score, box, point = np.concatenate(scores), np.concatenate(boxes), np.concatenate(points)
        rectangles = np.hstack([box[:, :2], box[:, 2:] - box[:, :2]]).tolist()
        chosen = cv2.dnn.NMSBoxes(rectangles, score.tolist(), THRESHOLD, NMS_THRESHOLD)
        return [point[index] / scale for index in np.asarray(chosen, dtype=int).reshape(-1)]

    def _anchors(self, stride: int) -> np.ndarray:
        if stride not in self.anchors:
            cells = 640 // stride
            rows, columns = np.mgrid[:cells, :cells]
            centres = np.stack([columns, rows], -1).reshape(-1, 2).astype(np.float32) * stride
            self.anchors[stride] = np.repeat(centres, ANCHORS_PER_CELL, axis=0)
        return self.anchors[stride]

    def __call__(self, frames: list[np.ndarray]) -> list[np.ndarray]:
        found = [self.faces(frame) for frame in frames]
        matrices = [[similarity(points, TEMPLATE) for points in faces] for faces in found]
        crops = [
            cv2.warpAffine(frame, matrix, (CROP, CROP), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
            for frame, frame_matrices in zip(frames, matrices)
            for matrix in frame_matrices
        ]
        swapped = self._swapped(crops)
        results, start = [], 0
        for frame, frame_matrices in zip(frames, matrices):
            result = frame.copy()
            for matrix in frame_matrices:
                self._paste(result, swapped[start], matrix)
                start += 1
            results.append(result)
        return results

    def _swapped(self, crops: list[np.ndarray]) -> list[np.ndarray]:
        out = []
        for start in range(0, len(crops), MAX_BATCH):
            batch = np.stack(crops[start : start + MAX_BATCH])[..., ::-1].astype(np.float32) / 255
            batch = np.ascontiguousarray(batch.transpose(0, 3, 1, 2))
            latent = np.repeat(self.latent, len(batch), axis=0)
            (faces,) = self.swapper.run(None, dict(zip(self.swapper_inputs, (batch, latent))))
            images = np.rint(np.clip(faces, 0, 1) * 255).astype(np.uint8).transpose(0, 2, 3, 1)[..., ::-1]
            out.extend(np.ascontiguousarray(images))
        return out

    def _paste(self, frame: np.ndarray, crop: np.ndarray, matrix: np.ndarray) -> None:
        """`crop` warped back over its face's box of `frame`, through the feathered mask."""
        inverse = cv2.invertAffineTransform(matrix)
        corners = np.array([[-0.5, -0.5, 1], [CROP - 0.5, -0.5, 1], [-0.5, CROP - 0.5, 1], [CROP - 0.5, CROP - 0.5, 1]])
        points = corners @ inverse.T
        height, width = frame.shape[:2]
        left, top = np.maximum(np.floor(points.min(0)).astype(int), 0)
        right, bottom = np.minimum(np.ceil(points.max(0)).astype(int) + 1, (width, height))
        if left >= right or top >= bottom:
            return
        shifted = inverse.copy()
        shifted[:, 2] -= (left, top)
        size = (int(right - left), int(bottom - top))
        colours = cv2.warpAffine(crop, shifted, size, flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
        weight = cv2.warpAffine(self.mask, shifted, size, flags=cv2.INTER_LINEAR)[..., None]
        window = frame[top:bottom, left:right].astype(np.float32)
        window += weight * (colours.astype(np.float32) - window)
        frame[top:bottom, left:right] = np.rint(window).astype(np.uint8)


def swap_video(swap: PlainSwap, source: Path, target: Path, batch_frames: int) -> int:
    """The video's frames swapped a batch at a time and encoded as the command encodes (H.264 at CRF 18, the
    input's pixel format and times), its sound copied; the frames written."""
    written = 0
    with av.open(str(source)) as reader, av.open(str(target), "w") as writer:
        video_in = reader.streams.video[0]
        video_in.codec_context.thread_type = "AUTO"
        audio_in = list(reader.streams.audio)
        rate = video_in.average_rate or Fraction(24)
        video_out = writer.add_stream("libx264", rate=rate)
        video_out.codec_context.width = video_in.codec_context.width
        video_out.codec_context.height = video_in.codec_context.height
        video_out.codec_context.pix_fmt = "yuv420p"
        video_out.codec_context.time_base = video_in.time_base
        video_out.codec_context.options = {"crf": "18"}
        audio_out = {stream.index: writer.add_stream_from_template(stream) for stream in audio_in}
        batch: list[av.VideoFrame] = []

        def write(frames: list[av.VideoFrame]) -> int:
            images = swap([frame.to_ndarray(format="bgr24") for frame in frames])
            for original, image in zip(frames, images):
                frame = av.VideoFrame.from_ndarray(image, format="bgr24").reformat(format="yuv420p")
                frame.pts, frame.time_base = original.pts, original.time_base
                writer.mux(video_out.encode(frame))
            return len(frames)

        for packet in reader.demux(video_in, *audio_in):
            if packet.stream_index in audio_out:
                if packet.size:
                    packet.stream = audio_out[packet.stream_index]
                    writer.mux(packet)
                continue
            for frame in packet.decode():
                batch.append(frame)
                if len(batch) == batch_frames:
                    written += write(batch)
                    batch = []
        if batch:
            written += write(batch)
        writer.mux(video_out.encode(None))
    return written


def swap_photo(swap: PlainSwap, source: Path, target: Path) -> None:
    """The photograph swapped and written as the command writes a PNG: zlib's level 1 (OpenCV's own default
    filters only by the left neighbour, for files some 70% larger)."""
    image = cv2.imread(str(source), cv2.IMREAD_COLOR)
    cv2.imwrite(str(target), swap([image])[0], [cv2.IMWRITE_PNG_COMPRESSION, PNG_COMPRESS_LEVEL])
