"""Find the faces of a photograph and print them: box, five landmarks and score, in the photograph's pixels.

python examples/find_faces.py DETECTOR.onnx PHOTO [--device cuda:0|cpu]
"""

import argparse

import cupy as cp
import numpy as np
from PIL import Image

from tessaro.detection import OnnxDetector
from tessaro.faces import find_faces

parser = argparse.ArgumentParser(description="Find the faces of a photograph and print them.")
parser.add_argument("detector", help="ONNX face detector")
parser.add_argument("photo")
parser.add_argument("--device", default="cuda:0")
arguments = parser.parse_args()

detector = OnnxDetector(model_path=arguments.detector, device=arguments.device)
# Device images are HWC uint8 in BGR order.
rgb = np.asarray(Image.open(arguments.photo).convert("RGB"))
image = cp.asarray(np.ascontiguousarray(rgb[..., ::-1]))

for number, face in enumerate(find_faces(detector, image, threshold=0.5), start=1):
    box = ", ".join(f"{value:.1f}" for value in face.box)
    points = " ".join(f"({x:.1f}, {y:.1f})" for x, y in face.landmarks)
    print(f"face {number}: score {face.score:.3f}  box ({box})  landmarks {points}")
