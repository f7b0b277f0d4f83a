"""Face identity swap on device images: ONNX Runtime and TensorRT swappers."""

import os as os

import cupy as cp
import onnxruntime as onnxruntime
import tensorrt  # not re-exported: the module has no TensorRT global of its own

import lumigrid as px  # noqa: F401 - the module's global px, which annotations do not use

from .base import BaseSwapper as BaseSwapper

class OnnxSwapper(BaseSwapper):
    session: onnxruntime.InferenceSession
    input_names: list[str]
    output_names: list[str]
    input_size: tuple[int | str | None, ...]
    input_mean: float
    input_std: float
    def __init__(
        self, model_path: str | None = None, model_bytes: bytes | None = None, device: str = "cuda"
    ) -> None: ...
    def initialize(self, model_bytes: bytes, device: str, device_id: str = "0") -> None: ...
    def forward(self, batch: cp.ndarray, latent: cp.ndarray) -> cp.ndarray:
        """Forward pass using ONNX"""
    def batch_get(
        self, target_images: list[cp.ndarray], latent: cp.ndarray | list[cp.ndarray], max_batch: int = 16
    ) -> list[cp.ndarray]:
        """
        Face swap inference method using the new TrtSwap-compatible interface.
        """

class TrtSwapper(BaseSwapper):
    """Face swapper using TensorRT for high-performance face identity transfer."""

    engine: tensorrt.ICudaEngine
    ctx: tensorrt.IExecutionContext
    stream: cp.cuda.Stream
    target_name: str
    source_name: str
    d_inputs: dict[str, cp.ndarray | None]
    d_outputs: dict[str, cp.ndarray]
    output_names: list[str]
    input_mean: float
    input_std: float
    patch: int
    def __init__(
        self, model_path: str | None = None, model_bytes: bytes | None = None, device: str = "cuda"
    ) -> None: ...
    def initialize(self, model_bytes: bytes, device: str, device_id: str) -> None: ...
    def forward(self, batch: cp.ndarray, latent: cp.ndarray) -> cp.ndarray:
        """Forward pass using TensorRT"""
    def batch_get(
        self, target_images: list[cp.ndarray], latent: cp.ndarray | list[cp.ndarray], max_batch: int = 16
    ) -> list[cp.ndarray]:
        """
        Inference with TensorRT face swap model.
        """
