"""Stand-ins that cost next to nothing for the arrays, the helper package, CuPy and the network, so that
a benchmark of a method body measures the body's own calls.

Two kinds of array: ``StubArray`` answers every operation with a Python method, ``CompiledStubArray`` with
a C one (a dict lookup), as CuPy's compiled array methods and operators run no Python code. With Python
methods under the dozens of array operations of a body, the stubs' own code takes most of both times that
are compared. CuPy's module functions (``cp.asarray``, ``cp.where``, ...), lumigrid's and the base class's
are Python functions, and so are their stand-ins here.
"""

from __future__ import annotations

import types

import numpy as np


class StubArray:
    """An array that has a shape and gives back a prepared array for every operation made on it."""

    __slots__ = ("shape", "_first", "_slices")

    def __init__(self, shape: tuple[int, ...]) -> None:
        self.shape = tuple(shape)
        # Indexing a (1, N, C) output with 0 gives its (N, C) rows, as it would on a real array.
        self._first = StubArray(self.shape[1:]) if len(self.shape) == 3 else self
        # A slice along the first axis has as many entries as a real one, made once per length.
        self._slices: dict[int, StubArray] = {}

    def astype(self, dtype) -> StubArray:
        return self

    def reshape(self, *shape) -> StubArray:
        return self

    def __mul__(self, other) -> StubArray:
        return self

    __rmul__ = __mul__

    def __ge__(self, other) -> StubArray:
        return self

    def __getitem__(self, key) -> StubArray:
        if isinstance(key, slice):
            length = len(range(*key.indices(self.shape[0])))
            if length not in self._slices:
                self._slices[length] = StubArray((length, *self.shape[1:]))
            return self._slices[length]
        return self._first if key == 0 else self


class _IndexArray:
    """What ``cp.where`` gives for the compiled arrays: an index array that every one of them is indexed by."""

    __slots__ = ()


SELECTED = _IndexArray()


class CompiledStubArray(dict):
    """An array whose operations run no Python code: indexing, ``astype``, ``reshape``, ``*`` and ``>=`` are
    each one lookup (``dict.get``, ``dict.__getitem__``) in a table of results that the array carries.

    The array is its own result for the index array ``SELECTED``, for ``(rows, -1, 2)`` and ``(rows, points, 2)``
    given to ``reshape`` (landmark rows as points, the point count written out or left to infer) and for every
    key of ``same_for`` (element types, scale factors, thresholds, a -1 of ``reshape``);
    indexing a (1, N, C) array with 0 gives its (N, C) rows. ``sliced`` prepares a slice along axis 0.
    """

    __slots__ = ("shape", "_same_for")
    __hash__ = object.__hash__
    astype = reshape = __mul__ = __rmul__ = __ge__ = dict.get

    def __init__(self, shape: tuple[int, ...], same_for: tuple = ()) -> None:
        super().__init__()
        self.shape = tuple(shape)
        self._same_for = same_for
        self.update(dict.fromkeys((SELECTED, *same_for), self))
        if self.shape:
            self[(self.shape[0], -1, 2)] = self
        if len(self.shape) == 2:
            self[(self.shape[0], self.shape[1] // 2, 2)] = self
        if len(self.shape) == 3:
            self[0] = CompiledStubArray(self.shape[1:], same_for)

    def sliced(self, start: int, stop: int) -> None:
        """``array[start:stop]``, as native code (step 1) and Python (no step) spell the slice."""
        part = CompiledStubArray((stop - start, *self.shape[1:]), self._same_for)
        for step in (1, None):
            self[slice(start, stop, step)] = part


def stub_cupy(kind: type = StubArray) -> types.SimpleNamespace:
    """The CuPy calls of the method bodies (outside the anchor-centre computation, which a warm cache skips).
    CuPy's module functions are Python functions, as these are; `kind` is the kind of stub array in use."""
    if kind is CompiledStubArray:

        def where(condition):
            return (SELECTED,)
    else:

        def where(condition):
            return (condition,)

    return types.SimpleNamespace(
        float32=np.float32,
        asarray=lambda a, dtype=None: a,
        where=where,
        repeat=lambda a, repeats, axis=None: a,
        concatenate=lambda arrays, axis=0: arrays[0],
    )


def stub_helper_package(batch: StubArray, images: list) -> types.SimpleNamespace:
    """``lumigrid`` whose calls give back ``batch`` and ``images``; a host copy is the array itself. The
    functions take the parameters of lumigrid's own."""

    def images_to_batch(images_given, scalefactor=1.0, size=None, mean=0.0, swap_rb=False, layout="HWC"):
        return batch

    def batch_to_images(preds, swap_rb=False, layout="NCHW"):
        return images

    return types.SimpleNamespace(
        images_to_batch=images_to_batch, to_numpy=lambda array: array, batch_to_images=batch_to_images
    )


class StubSession:
    """An ONNX Runtime session whose every run gives back the same prepared outputs."""

    def __init__(self, outputs: list) -> None:
        self._outputs = outputs

    def run(self, output_names, feeds) -> list:
        return self._outputs
