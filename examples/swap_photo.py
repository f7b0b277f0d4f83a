"""Put one identity on every face of a photograph, on either back end.

    python examples/swap_photo.py DETECTOR.onnx SWAPPER.onnx LATENT.npy PHOTO OUT.png [--backend onnx|trt]
        [--device cuda:0|cpu]

With --backend trt the TensorRT engines are built once into the user's engine cache and loaded from there.
"""

import argparse

import cupy as cp
import numpy as np
from PIL import Image

from tessaro.detection import OnnxDetector, TrtDetector
from tessaro.engine_cache import EngineCache
from tessaro.faces import FaceSwapper, load_latent
from tessaro.swap import OnnxSwapper, TrtSwapper

parser = argparse.ArgumentParser(description="Put one identity on every face of a photograph.")
for name in ("detector", "swapper", "latent", "photo", "out"):
    parser.add_argument(name)
parser.add_argument("--backend", choices=("onnx", "trt"), default="onnx")
parser.add_argument("--device", default="cuda:0")
arguments = parser.parse_args()

if arguments.backend == "onnx":
    detector = OnnxDetector(model_path=arguments.detector, device=arguments.device)
    swapper = OnnxSwapper(model_path=arguments.swapper, device=arguments.device)
else:
    cache = EngineCache()
    detector = TrtDetector(
        model_path=str(cache.model_path(arguments.detector, arguments.device)), device=arguments.device
    )
    swapper = TrtSwapper(model_path=str(cache.model_path(arguments.swapper, arguments.device)), device=arguments.device)

swap_faces = FaceSwapper(detector, swapper, load_latent(arguments.latent), threshold=0.5)
rgb = np.asarray(Image.open(arguments.photo).convert("RGB"))
swapped = swap_faces(cp.asarray(np.ascontiguousarray(rgb[..., ::-1])))
Image.fromarray(cp.asnumpy(swapped)[..., ::-1]).save(arguments.out)
print(f"faces swapped: {len(swap_faces.last_faces[0])}; written to {arguments.out}")
