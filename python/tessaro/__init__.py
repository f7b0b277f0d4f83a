"""Face detection and face identity swap for images that live in GPU memory.

The detectors are in :mod:`tessaro.detection`, the swappers in :mod:`tessaro.swap`.
"""
