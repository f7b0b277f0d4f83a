"""Swapping faces on a Ray cluster: Ray Data streams images, or the segments of a video, through a pool of
stateful workers, one per GPU, each keeping its detector, swapper and engines loaded.

``swap_dataset(ds, *, detector, swapper, latent, ...)`` puts any Dataset of images through the workers;
``swap_images`` and ``swap_video`` swap files into files, as ``tessaro swap ... --ray`` does for a photo, a
folder of photos or a video, inside ``ray_session``.

Needs the ``distributed`` extra (``pip install 'tessaro[distributed]'``); the rest of tessaro never
imports Ray.
"""

from ._dataset import prepare_workers, swap_dataset, swap_models
from ._engines import build_engines_on_every_node
from ._folder import ImageDone, swap_images
from ._frames import FaceSwapWorker
from ._models import SwapModels
from ._resources import WorkerResources
from ._session import ClusterUnreachable, raised_on_cluster, ray_session, run_on_a_worker
from ._video import SegmentDone, swap_video

__all__ = [
    "ClusterUnreachable",
    "FaceSwapWorker",
    "ImageDone",
    "SegmentDone",
    "SwapModels",
    "WorkerResources",
    "build_engines_on_every_node",
    "prepare_workers",
    "raised_on_cluster",
    "ray_session",
    "run_on_a_worker",
    "swap_dataset",
    "swap_images",
    "swap_models",
    "swap_video",
]
