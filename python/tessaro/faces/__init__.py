"""The face pipeline on the device: find faces, cut them out upright, swap them, paste them back.

Device images in and out (CuPy arrays, HWC, uint8 BGR or float in [0, 1]); only the five-point
similarity fit of each face and the suppression of overlapping candidates run on the host.

- ``find_faces(detector, image, threshold=0.5, nms_threshold=0.4, *, tiling="auto")``: the ``Face`` list of an
  image; "auto" finds small faces in large images too, in tiles.
- ``align_faces(image, faces, size=128)``: the faces cut out upright, as ``AlignedFaces``.
- ``paste_faces(image, aligned, swapped)``: the swapped crops put back, blended into the image.
- ``FaceSwapper(detector, swapper, latent, *, threshold=0.5, max_batch=16, tiling="auto")``: all of it for
  frames.
- ``HostFrameSwapper(face_swapper)``: the same for host frames, as file readers give them, with ``SwapCounts``.
- ``IdentityEncoder(model_path, device="cuda")``, ``load_latent(source)`` and ``read_latent(source)``: identity
  latents, on the device and on the host.
"""

from ._alignment import AlignedFaces, align_faces
from ._finding import TILINGS, Face, Tile, find_faces, letterbox, non_max_suppression, tiles
from ._host_frames import HostFrameSwapper, SwapCounts
from ._identity import IdentityEncoder
from ._latent import LATENT_SIZE, load_latent, read_latent
from ._paste import paste_faces
from ._swapper import FaceSwapper
from ._template import FACE_TEMPLATE, face_template, similarity_transform

__all__ = [
    "FACE_TEMPLATE",
    "LATENT_SIZE",
    "AlignedFaces",
    "Face",
    "FaceSwapper",
    "HostFrameSwapper",
    "IdentityEncoder",
    "SwapCounts",
    "TILINGS",
    "Tile",
    "align_faces",
    "face_template",
    "find_faces",
    "letterbox",
    "load_latent",
    "non_max_suppression",
    "paste_faces",
    "read_latent",
    "similarity_transform",
    "tiles",
]
