"""Device images to model batches and back, and host copies of device arrays."""

from ._batches import batch_to_images, images_to_batch
from ._host import to_numpy

__all__ = ["batch_to_images", "images_to_batch", "to_numpy"]
