"""Swapping faces on a Ray cluster: Ray Data streams images, or the segments of a video, through a pool of
stateful workers, one per GPU, each keeping its detector, swapper and engines loaded.

``swap_dataset(ds, *, detector, swapper, latent, ...)`` puts any Dataset of images through the workers;
``tessaro swap ... --ray`` does the same for a photo, a folder of photos or a video.

Needs the ``distributed`` extra (``pip install 'tessaro[distributed]'``); the rest of tessaro never
imports Ray.
"""

from ._dataset import swap_dataset
from ._frames import FaceSwapWorker
from ._models import SwapModels

__all__ = ["FaceSwapWorker", "SwapModels", "swap_dataset"]
