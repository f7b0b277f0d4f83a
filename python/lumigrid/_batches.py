"""Model batches from device images, and device images from model batches.

A device image is a CuPy array laid out HWC with BGR channels, as image readers give it: uint8, or
floating point with values in [0, 1]. A batch is float32 NCHW.
"""

from numbers import Real

import cupy as cp

from ._resize import resize_bilinear
from ._sizes import pixel_size

_CHANNELS = 3
_IMAGE_LAYOUTS = ("HWC", "CHW")
_BATCH_LAYOUTS = ("NCHW", "NHWC")


def images_to_batch(images, scalefactor=1.0, size=None, mean=0.0, swap_rb=False, layout="HWC") -> cp.ndarray:
    """One device image or a list of them as a float32 NCHW batch on the device.

    Each pixel becomes ``(pixel / 255 - mean) * scalefactor`` in a uint8 image and
    ``(pixel - mean) * scalefactor`` in a float image. With ``size`` = (width, height) every image
    is first resized bilinearly to it; images of different sizes need one. With ``swap_rb`` red and
    blue change places. ``layout`` is the layout of the images given, "HWC" or "CHW".
    """
    _check_layout(layout, _IMAGE_LAYOUTS, "image")
    images = _image_list(images, layout)
    scalefactor = _real(scalefactor, "scalefactor")
    mean = _real(mean, "mean")
    height, width = _batch_height_width(images, size, layout)
    if not images:
        return cp.zeros((0, _CHANNELS, height, width), dtype=cp.float32)
    if len({(image.shape, image.dtype) for image in images}) == 1:
        # All images in one pass per step, so that the device work does not grow with their number.
        planes = _batch_planes(images, layout, swap_rb)
        return _normalised_batch(planes, height, width, mean, scalefactor)
    return cp.concatenate(
        [
            _normalised_batch(_batch_planes([image], layout, swap_rb), height, width, mean, scalefactor)
            for image in images
        ]
    )


def batch_to_images(batch, swap_rb=False, layout="NCHW") -> list:
    """A float batch with values in [0, 1] as a list of HWC uint8 device images.

    Values are clipped to [0, 1], scaled by 255 and rounded to the nearest integer. ``layout`` is
    the batch's, "NCHW" or "NHWC"; with ``swap_rb`` red and blue change places.
    """
    _check_layout(layout, _BATCH_LAYOUTS, "batch")
    if not isinstance(batch, cp.ndarray):
        raise TypeError(f"batch must be a device array (cupy.ndarray), not {type(batch).__name__}")
    if batch.ndim != 4:
        raise ValueError(f"batch has shape {batch.shape}; a batch has four dimensions ({layout})")
    if batch.dtype.kind != "f":
        raise TypeError(f"batch has dtype {batch.dtype}; a batch holds floating-point values")
    if batch.shape[layout.index("C")] != _CHANNELS:
        raise ValueError(f"batch has shape {batch.shape}; a {layout} batch has {_CHANNELS} channels")
    # One pass reads the batch through a view with the channels last (and red and blue swapped) and
    # writes the images densely.
    values = batch.transpose(0, 2, 3, 1) if layout == "NCHW" else batch
    if swap_rb:
        values = values[..., ::-1]
    return list(_pixels(values))


def _check_layout(layout, known: tuple, what: str) -> None:
    if layout not in known:
        raise ValueError(f"unknown {what} layout {layout!r}; expected one of {', '.join(map(repr, known))}")


def _image_list(images, layout: str) -> list:
    if isinstance(images, cp.ndarray):
        images = [images]
    elif isinstance(images, (list, tuple)):
        images = list(images)
    else:
        raise TypeError(f"images must be a device image (cupy.ndarray) or a list of them, not {type(images).__name__}")
    for index, image in enumerate(images):
        _check_image(index, image, layout)
    return images


def _check_image(index: int, image, layout: str) -> None:
    if not isinstance(image, cp.ndarray):
        raise TypeError(f"image {index} is a {type(image).__name__}, not a device image (cupy.ndarray)")
    if image.ndim != 3:
        raise ValueError(f"image {index} has shape {image.shape}; an image has three dimensions ({layout})")
    if image.dtype != cp.uint8 and image.dtype.kind != "f":
        raise TypeError(f"image {index} has dtype {image.dtype}; images are uint8 or floating point")
    channels = image.shape[layout.index("C")]
    if channels != _CHANNELS:
        raise ValueError(f"image {index} has shape {image.shape}; a {layout} image has {_CHANNELS} channels")
    if 0 in image.shape:
        raise ValueError(f"image {index} has shape {image.shape}, which holds no pixels")


def _height_width(image, layout: str) -> tuple[int, int]:
    return image.shape[layout.index("H")], image.shape[layout.index("W")]


def _batch_height_width(images: list, size, layout: str) -> tuple[int, int]:
    if size is not None:
        width, height = pixel_size(size)
        return height, width
    if not images:
        raise ValueError("an empty list of images needs a size to give the batch its height and width")
    sizes = {_height_width(image, layout) for image in images}
    if len(sizes) > 1:
        listed = ", ".join(f"{w}x{h}" for h, w in sorted(sizes))
        raise ValueError(f"images of different sizes ({listed}) share a batch only when resized: give a size")
    return sizes.pop()


def _real(value, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)


def _batch_planes(images: list, layout: str, swap_rb: bool) -> cp.ndarray:
    """The images, all of one shape and dtype, as one (N, C, H, W) array: a view of a single image,
    or the images stacked."""
    pixels = images[0][None] if len(images) == 1 else cp.stack(images)
    planes = pixels if layout == "CHW" else pixels.transpose(0, 3, 1, 2)
    return planes[:, ::-1] if swap_rb else planes


def _normalised_batch(planes: cp.ndarray, height: int, width: int, mean: float, scalefactor: float) -> cp.ndarray:
    """A new float32 batch of the planes, resized to (height, width) and normalised.

    Taken as ``(value - pixel_levels * mean) * (scalefactor / pixel_levels)``: values stay in the image's
    own levels until the last step, so that the detectors' uint8 normalisation (mean 0.5, scale factor
    255 / 128) is exact, and float images are normalised by the formula itself.
    """
    pixel_levels = 255 if planes.dtype == cp.uint8 else 1
    offset, factor = pixel_levels * mean, scalefactor / pixel_levels
    if planes.shape[2:] == (height, width):
        return _normalised(planes, offset, factor)
    if planes.dtype != cp.uint8:
        planes = planes.astype(cp.float32, copy=False)
    return resize_bilinear(planes, height, width, offset, factor)


# Each fused function is one kernel on the device. Neither adds to a product: in a kernel the two may
# be contracted into a fused multiply-add, which rounds once where the steps round twice.


@cp.fuse(kernel_name="lumigrid_normalised")
def _normalised(levels, offset, factor):
    """``(levels - offset) * factor`` in float32, with levels of any element type."""
    return (levels.astype(cp.float32) - offset) * factor


@cp.fuse(kernel_name="lumigrid_pixels")
def _pixels(values):
    """Values clipped to [0, 1], as float32, scaled to the 256 levels and rounded: uint8 pixels."""
    levels = cp.clip(values, 0.0, 1.0).astype(cp.float32) * 255
    return cp.rint(levels).astype(cp.uint8)
