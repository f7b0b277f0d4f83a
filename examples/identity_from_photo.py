"""Read the identity of the most confident face of a photograph with an identity encoder, and save it as a latent.

    python examples/identity_from_photo.py DETECTOR.onnx ENCODER.onnx PHOTO LATENT.npy [--device cuda:0|cpu]

The latent (512 values of unit length) is what `tessaro swap --latent` and FaceSwapper take.
"""

import argparse

import cupy as cp
import numpy as np
from PIL import Image

from tessaro.detection import OnnxDetector
from tessaro.faces import IdentityEncoder

parser = argparse.ArgumentParser(description="Save the identity of a photograph's face as a latent.")
for name in ("detector", "encoder", "photo", "latent"):
    parser.add_argument(name)
parser.add_argument("--device", default="cuda:0")
arguments = parser.parse_args()

detector = OnnxDetector(model_path=arguments.detector, device=arguments.device)
encoder = IdentityEncoder(arguments.encoder, device=arguments.device)
rgb = np.asarray(Image.open(arguments.photo).convert("RGB"))
latent = encoder.latent_from_image(detector, cp.asarray(np.ascontiguousarray(rgb[..., ::-1])))
np.save(arguments.latent, cp.asnumpy(latent))
print(f"the identity of {arguments.photo} written to {arguments.latent}")
