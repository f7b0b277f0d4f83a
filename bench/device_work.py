"""Device work per call as the CuPy stand-in counts it: operations (kernels on a GPU), new device
buffers and copies each way between host and device; and the least work each call's behaviour allows.
Real CuPy counts nothing, so on a GPU the counts are unavailable (None).

The least is counted from the calls that the behaviour fixes: one operation for each CuPy call that
writes data and for each call of the helper package or of the base class's conversions, one buffer for
each result with at least one byte (CuPy allocates nothing for an empty array), and the transfers the
behaviour makes. What a call fixes beyond that (how the helper package resizes or joins) is not the
floor: that is the work the implementation adds to it.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable

import timing  # noqa: F401  (first: it chooses between real CuPy and the stand-in)

try:
    from cupy._device_work import counting
except ImportError:
    counting = None


@dataclasses.dataclass(frozen=True)
class WorkPerCall:
    operations: int
    allocations: int
    to_device: int
    to_host: int

    def __str__(self) -> str:
        return (
            f"{self.operations} device operations, {self.allocations} allocations, "
            f"{self.to_device} to device, {self.to_host} to host"
        )


def work_per_call(call: Callable[[], object]) -> WorkPerCall | None:
    """The device work of one call of ``call``, or None where nothing counts it."""
    if counting is None:
        return None
    with counting() as work:
        call()
    return WorkPerCall(work.operations, work.allocations, work.to_device, work.to_host)


def describe(work: WorkPerCall | None) -> str:
    return "device work not counted (this CuPy has no counter)" if work is None else str(work)


def least_detector_forward(selected_per_stride: list[int], use_kps: bool, outputs: int, on_device: bool) -> WorkPerCall:
    """``OnnxDetector.forward`` (``on_device`` False) or ``TrtDetector.forward`` (True), anchor centres cached.

    Both: the batch from ``images_to_batch``. ONNX Runtime: the batch to the host (``to_numpy``), every
    output to the device (``cp.asarray``, a new buffer each). TensorRT: the batch copied into the input
    buffer. Per stride: the scores cast, the box distances cast and scaled, the comparison with the
    threshold, ``cp.where`` (which reads the count of selected anchors back), ``distance2bbox`` and the two
    selections; with landmarks their cast, scaling, ``distance2kps`` and selection. A selection of no
    anchor, and ``cp.where``'s positions of none, take no buffer.
    """
    operations, allocations = 1, 1
    to_device, to_host = (0, 0) if on_device else (outputs, 1)
    if on_device:
        operations += 1
    else:
        allocations += outputs
    for selected in selected_per_stride:
        operations += 8 + 4 * use_kps
        allocations += 5 + 3 * use_kps + (3 + use_kps) * (selected > 0)
        to_host += 1
    return WorkPerCall(operations, allocations, to_device, to_host)


def chunk_sizes(faces: int, max_batch: int) -> list[int]:
    if faces <= max_batch:
        return [faces]
    return [min(max_batch, faces - start) for start in range(0, faces, max_batch)]


# CuPy 14.2 joins more than eight arrays of one dtype in one kernel while they average under 2 MiB each; else it
# copies each in a kernel of its own.
ONE_KERNEL_JOIN = 8
ONE_KERNEL_JOIN_BYTES = 2 * 1024 * 1024
# A 128x128 face of three float32 channels: a row of a swapper's predictions.
PREDICTION_BYTES = 3 * 128 * 128 * 4


def join_operations(sizes: list[int]) -> int:
    """The kernels of CuPy's join of arrays of these byte sizes (one dtype); none for a single one, which the
    behaviour does not join."""
    if len(sizes) < 2:
        return 0
    if len(sizes) > ONE_KERNEL_JOIN and sum(sizes) < ONE_KERNEL_JOIN_BYTES * len(sizes):
        return 1
    return len(sizes)


def least_onnx_swapper_batch_get(faces: int, max_batch: int) -> WorkPerCall:
    """``OnnxSwapper.batch_get`` with one latent row given as a float32 device array.

    The batch (``images_to_batch``); per run the latent repeated (``cp.repeat``), the chunk and the
    latent copied to the host, the prediction copied back to the device; the predictions joined when
    there is more than one run (``cp.concatenate``); the images (``batch_to_images``).
    """
    sizes = chunk_sizes(faces, max_batch)
    runs = len(sizes)
    joined = runs > 1
    # The join in the kernels CuPy launches for it.
    joins = join_operations([size * PREDICTION_BYTES for size in sizes])
    return WorkPerCall(
        operations=1 + runs + joins + 1, allocations=1 + 2 * runs + joined + 1, to_device=runs, to_host=2 * runs
    )


def least_trt_swapper_forward(remade: bool = False) -> WorkPerCall:
    """``TrtSwapper.forward``: the batch less the mean into a temporary and divided by the deviation in place,
    the two copies into the input buffers, the returned copy; ``remade``: both input buffers and the output
    buffer made anew for a batch size the previous call did not have."""
    return WorkPerCall(operations=5, allocations=2 + 3 * remade, to_device=0, to_host=0)


def least_trt_swapper_batch_get(faces: int, max_batch: int) -> WorkPerCall:
    """``TrtSwapper.batch_get`` called again and again with these faces and one latent row given as a float32
    device array: the batch, per run the latent repeated and a forward pass, the join of the predictions when
    there is more than one run, the images. A run whose batch size differs from the run before it (in this
    call, or the previous call's last) re-makes the buffers."""
    sizes = chunk_sizes(faces, max_batch)
    joined = len(sizes) > 1
    joins = join_operations([size * PREDICTION_BYTES for size in sizes])
    runs = [least_trt_swapper_forward(remade=size != sizes[index - 1]) for index, size in enumerate(sizes)]
    return WorkPerCall(
        operations=1 + sum(1 + run.operations for run in runs) + joins + 1,
        allocations=1 + sum(1 + run.allocations for run in runs) + joined + 1,
        to_device=0,
        to_host=0,
    )
