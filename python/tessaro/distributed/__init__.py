"""Swapping faces on a Ray cluster: Ray Data streams the images or video segments through a pool of
stateful workers, one per GPU, each keeping its detector, swapper and engines loaded.

- ``swap_dataset(ds, *, detector, swapper, latent, ...)``: a Dataset of images through the workers.
- ``swap_folder(images, out, models, ...)``: image files read as a Dataset, swapped, written by the workers
  under their own names.
- ``swap_video(source, target, models, ...)``: a video cut at keyframes into segments that the workers
  decode, swap and encode, joined in order with the input's sound.

Needs the ``distributed`` extra (``pip install 'tessaro[distributed]'``); the rest of tessaro never
imports Ray.
"""

from ._dataset import swap_dataset
from ._frames import FaceSwapWorker
from ._models import SwapModels

__all__ = ["FaceSwapWorker", "SwapModels", "swap_dataset"]
