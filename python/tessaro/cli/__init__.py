"""The ``tessaro`` command: find the faces of images, swap identities in photos, folders of photos and videos.

Run it as ``tessaro`` (the console script) or ``python -m tessaro``; ``main(argv)`` runs it in-process.
"""

from .command import main

__all__ = ["main"]
