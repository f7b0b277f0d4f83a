"""Face detection on device images: ONNX Runtime and TensorRT detectors."""

import os as os

import cupy as cp
import onnxruntime as onnxruntime
import tensorrt as trt

import lumigrid as px  # noqa: F401 - the module's global px, which annotations do not use

from .base import BaseDetector as BaseDetector

class OnnxDetector(BaseDetector):
    session: onnxruntime.InferenceSession
    input_size: tuple[int, int]
    input_shape: list[int | str | None]
    input_name: str
    output_names: list[str]
    input_mean: float
    input_std: float
    use_kps: bool
    fmc: int
    _feat_stride_fpn: list[int]
    _num_anchors: int
    _anchor_ratio: float
    def __init__(
        self, model_path: str | None = None, model_bytes: bytes | None = None, device: str = "cuda"
    ) -> None: ...
    def initialize(self, model_bytes: bytes, device: str, device_id: str = "0") -> None: ...
    def forward(
        self, image: cp.ndarray, threshold: float
    ) -> tuple[list[cp.ndarray], list[cp.ndarray], list[cp.ndarray]]: ...

class TrtDetector(BaseDetector):
    logger: trt.ILogger
    runtime: trt.Runtime
    engine: trt.ICudaEngine
    ctx: trt.IExecutionContext
    stream: cp.cuda.Stream
    d_inputs: dict[str, cp.ndarray]
    d_outputs: dict[str, cp.ndarray]
    input_tensor: str
    input_buffer: None
    output_buffer: None
    output_names: list[str]
    input_size: tuple[int, int]
    use_kps: bool
    fmc: int
    _feat_stride_fpn: list[int]
    _num_anchors: int
    _anchor_ratio: float
    def __init__(
        self, model_path: str | None = None, model_bytes: bytes | None = None, device: str = "cuda"
    ) -> None: ...
    def initialize(self, model_bytes: bytes, device: str, device_id: str) -> None: ...
    def forward(
        self, image: cp.ndarray, threshold: float
    ) -> tuple[list[cp.ndarray], list[cp.ndarray], list[cp.ndarray]]:
        """Forward pass using TensorRT"""
