"""Device images to model batches and back, affine warps and scalings of device images, host copies of device arrays, and
TensorRT engine builds."""

from ._batches import batch_to_images, images_to_batch
from ._canvas import scaled_canvas
from ._engine_build import onnx_to_trt_fixed_shape
from ._host import to_numpy
from ._sizes import pixel_size
from ._warp import warp_affine, warp_points

__all__ = [
    "batch_to_images",
    "images_to_batch",
    "onnx_to_trt_fixed_shape",
    "pixel_size",
    "scaled_canvas",
    "to_numpy",
    "warp_affine",
    "warp_points",
]
