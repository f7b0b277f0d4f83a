"""Importing tessaro.swap without TensorRT, in a fresh process: the module and its ONNX swapper still work."""

from __future__ import annotations

from fresh_interpreter import run_child


def test_without_tensorrt_the_module_imports_and_the_onnx_swapper_works(tmp_path):
    findings = run_child(
        """
        import importlib.abc

        class NoTensorRT(importlib.abc.MetaPathFinder):
            # Refuses TensorRT as an uninstalled package would, and notes every attempt to import it.
            attempts = []

            def find_spec(self, name, path=None, target=None):
                if name == "tensorrt" or name.startswith("tensorrt."):
                    self.attempts.append(name)
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        for name in [name for name in sys.modules if name == "tensorrt" or name.startswith("tensorrt.")]:
            del sys.modules[name]
        sys.meta_path.insert(0, NoTensorRT())

        import cupy as cp
        import numpy as np
        from models import swapper_model
        import tessaro.swap
        swapper = tessaro.swap.OnnxSwapper(model_bytes=swapper_model(), device="cpu")
        faces = [cp.asarray(np.full((128, 128, 3), 10 * index, np.uint8)) for index in range(3)]
        swapped = swapper.batch_get(faces, cp.asarray(np.full(512, 0.4, np.float32)))
        report(attempts=NoTensorRT.attempts, globals=[name for name in vars(tessaro.swap) if not name.startswith("__")],
               blue=[int(image[0, 0, 0]) for image in swapped], red=[int(image[0, 0, 2]) for image in swapped])
    """,
        tmp_path,
    )

    assert findings == {
        "attempts": [],
        "globals": ["os", "cp", "onnxruntime", "px", "BaseSwapper", "OnnxSwapper", "TrtSwapper"],
        "blue": [0, 10, 20],
        "red": [102, 102, 102],
    }
