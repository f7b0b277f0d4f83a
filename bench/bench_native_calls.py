"""Benchmark: the native layer's own cost. The native `OnnxDetector.forward` and `OnnxSwapper.batch_get`
against the same bodies written as plain Python (python_reference.py), with the network, the arrays, CuPy
and the helper package stubbed so that only the method bodies' calls remain."""

from __future__ import annotations

import argparse
import contextlib
import io
import sys

from timing import DEFAULT_DEVICE, REPOSITORY, measure, nothing, replaced

sys.path.insert(0, str(REPOSITORY / "tests"))

import python_reference  # noqa: E402  (after timing, which chooses the CuPy it imports)
from figures import Row, Settings, figure, print_rows, ratio_row  # noqa: E402
from stubs import CompiledStubArray, StubArray, StubSession, stub_cupy, stub_helper_package  # noqa: E402

import cupy as cp  # noqa: E402
import numpy as np  # noqa: E402
import tessaro.detection  # noqa: E402
import tessaro.swap  # noqa: E402

from models import detector_model, swapper_model  # noqa: E402

TITLE = "native method bodies against the same bodies in plain Python, network and arrays stubbed"
# Calls timed together per sample: one call takes microseconds.
LOOPS = 200
INPUT_SIZE = 640
FACE_SIZE = 128
THRESHOLD = 0.5
# The stub arrays, by what their operations run. CuPy's are compiled: the first kind is the one that compares
# the bodies as they run on a GPU machine; the second puts a Python call under every array operation.
ARRAY_KINDS = {"array operations in C, as CuPy's": CompiledStubArray, "array operations in Python": StubArray}


class PythonDetector(tessaro.detection.OnnxDetector):
    forward = python_reference.forward


class PythonSwapper(tessaro.swap.OnnxSwapper):
    batch_get = python_reference.batch_get


def quietly(make):
    """``make()``, without the configuration block that a set-up prints."""
    with contextlib.redirect_stdout(io.StringIO()):
        return make()


def check_same_results(native, python, call) -> None:
    """The reference must still do what the native method does, on real arrays and a real network."""
    expected, got = call(native), call(python)
    flat_expected, flat_got = _flattened(expected), _flattened(got)
    if len(flat_expected) != len(flat_got) or not all(
        a.shape == b.shape and np.array_equal(cp.asnumpy(a), cp.asnumpy(b)) for a, b in zip(flat_expected, flat_got)
    ):
        raise AssertionError("python_reference.py no longer gives what the native method gives: bring it up to date")


def _flattened(result) -> list:
    if isinstance(result, (list, tuple)):
        return [array for part in result for array in _flattened(part)]
    return [result]


def stub_array(kind: type, shape: tuple[int, ...], same_for: tuple = ()):
    """A stub array of ``kind``; ``same_for``: the operands that give a compiled array back unchanged."""
    return kind(shape, same_for) if kind is CompiledStubArray else kind(shape)


def stubbed_detectors(settings: Settings, kind: type) -> tuple:
    native = quietly(lambda: tessaro.detection.OnnxDetector(model_bytes=detector_model(), device=settings.device))
    python = quietly(lambda: PythonDetector(model_bytes=detector_model(), device=settings.device))
    image = cp.asarray(np.random.default_rng(0).integers(0, 256, (INPUT_SIZE, INPUT_SIZE, 3), dtype=np.uint8))
    check_same_results(native, python, lambda detector: detector.forward(image, 0.5))
    # astype(cp.float32), * stride and >= threshold.
    same_for = (cp.float32, *native._feat_stride_fpn, THRESHOLD)
    outputs = []
    for columns in (1, 4, 10):
        for stride in native._feat_stride_fpn:
            cells = (INPUT_SIZE // stride) ** 2
            outputs.append(stub_array(kind, (1, cells * native._num_anchors, columns), same_for))
    for detector in (native, python):
        detector.session = StubSession(outputs)
        detector.distance2bbox = lambda centres, distances: distances
        detector.distance2kps = lambda centres, offsets: offsets
        detector.center_cache.update(
            {
                (INPUT_SIZE // s, INPUT_SIZE // s, s): stub_array(
                    kind, ((INPUT_SIZE // s) ** 2 * detector._num_anchors, 2)
                )
                for s in detector._feat_stride_fpn
            }
        )
    return native, python


def stubbed_swappers(settings: Settings) -> tuple:
    native = quietly(lambda: tessaro.swap.OnnxSwapper(model_bytes=swapper_model(), device=settings.device))
    python = quietly(lambda: PythonSwapper(model_bytes=swapper_model(), device=settings.device))
    rng = np.random.default_rng(1)
    faces = [cp.asarray(rng.integers(0, 256, (FACE_SIZE, FACE_SIZE, 3), dtype=np.uint8)) for _ in range(3)]
    latent = cp.asarray(rng.standard_normal(512).astype(np.float32))
    check_same_results(native, python, lambda swapper: swapper.batch_get(faces, latent, 2))
    for swapper in (native, python):
        swapper.forward = lambda batch, latent_rows: batch
    return native, python


def native_against_python(label: str, native_call, python_call, settings: Settings) -> Row:
    variants = [("python", nothing, python_call), ("native", nothing, native_call)]
    rounds = measure(variants, settings, loops=LOOPS)
    native, python = rounds.median("native"), rounds.median("python")
    difference = rounds.difference("native", "python")
    return ratio_row(
        label,
        rounds.ratio("native", "python"),
        f"native {native * 1e6:.1f} us, plain Python {python * 1e6:.1f} us a call (native "
        f"{difference.value * 1e6:+.1f} us [{difference.low * 1e6:+.1f}, {difference.high * 1e6:+.1f}])",
    )


def measure_bodies(settings: Settings) -> list[Row]:
    rows = []
    for kind_name, kind in ARRAY_KINDS.items():
        native, python = stubbed_detectors(settings, kind)
        image = stub_array(kind, (INPUT_SIZE, INPUT_SIZE, 3))
        batch = stub_array(kind, (1, 3, INPUT_SIZE, INPUT_SIZE))
        with stubbed_globals(tessaro.detection, batch, []):
            rows.append(
                native_against_python(
                    f"OnnxDetector.forward, native / plain Python, {kind_name}",
                    lambda: native.forward(image, THRESHOLD),
                    lambda: python.forward(image, THRESHOLD),
                    settings,
                )
            )
        native, python = stubbed_swappers(settings)
        # cp.asarray(latent, cp.float32).reshape(-1, 512)
        latent = stub_array(kind, (1, 512), (-1,))
        for count in (1, 64):
            faces = [stub_array(kind, (FACE_SIZE, FACE_SIZE, 3))] * count
            images = [stub_array(kind, (FACE_SIZE, FACE_SIZE, 3))] * count
            batch = stub_array(kind, (count, 3, FACE_SIZE, FACE_SIZE))
            runs = -(-count // 16)
            if kind is CompiledStubArray and runs > 1:
                for start in range(0, count, 16):
                    batch.sliced(start, min(start + 16, count))
            with stubbed_globals(tessaro.swap, batch, images):
                rows.append(
                    native_against_python(
                        f"OnnxSwapper.batch_get, {count} face{'s' * (count > 1)} in {runs} run{'s' * (runs > 1)}, "
                        f"native / plain Python, {kind_name}",
                        lambda: native.batch_get(faces, latent),
                        lambda: python.batch_get(faces, latent),
                        settings,
                    )
                )
    return rows


@contextlib.contextmanager
def stubbed_globals(native_module, batch: StubArray, images: list):
    """The same stubbed ``cp`` and ``px`` in the native module's globals and in the reference's."""
    stub_cp, stub_px = stub_cupy(type(batch)), stub_helper_package(batch, images)
    with contextlib.ExitStack() as stack:
        for module in (native_module, python_reference):
            stack.enter_context(replaced(module, "cp", stub_cp))
            stack.enter_context(replaced(module, "px", stub_px))
        yield


@figure(TITLE, order=20)
def native_calls(settings: Settings) -> list[Row]:
    return measure_bodies(settings)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--device", default=DEFAULT_DEVICE)
    parser.add_argument("--calls", type=int, default=30, help=f"the fewest timed samples of {LOOPS} calls per variant")
    parser.add_argument(
        "--max-calls", type=int, default=400, help=f"the most timed samples of {LOOPS} calls per variant"
    )
    parser.add_argument("--warmup", type=int, default=200, help="untimed calls per variant first")
    arguments = parser.parse_args()
    if arguments.calls < 1 or arguments.warmup < 0 or arguments.max_calls < arguments.calls:
        parser.error("--calls must be at least 1, --max-calls at least --calls and --warmup at least 0")
    print_rows(
        TITLE,
        measure_bodies(
            Settings(
                calls=arguments.calls, warmup=arguments.warmup, device=arguments.device, max_calls=arguments.max_calls
            )
        ),
    )


if __name__ == "__main__":
    main()
