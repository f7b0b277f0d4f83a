"""CPU stand-in for NVIDIA TensorRT, for machines without a GPU."""

__version__ = "10.13.0"
