"""Image and video files: reading them (every frame and page), writing results into place, and the segments of
a video and their joins.

One module a concern, imported by name, so that the error type costs nothing to import:

- ``errors``: ``MediaError``, the one exception type of this package, whose message is a whole line for the
  user, and ``describe`` for the errors of the libraries beneath;
- ``kinds``: what a path holds (an image, a folder of images or a video), judged by its content;
- ``images``: image files through Pillow;
- ``video``: video files through PyAV, frame by frame, the sound copied packet for packet;
- ``segments`` and ``joining``: a video cut at its keyframes, and swapped segments joined again;
- ``atomic_output``: outputs written beside their final path and renamed into it when whole.

Needs the ``video`` extra (``pip install 'tessaro[video]'``); the face pipeline never imports it.
"""

from .errors import MediaError

__all__ = ["MediaError"]
