"""Every public name of the CuPy and TensorRT stand-ins exists in the real library, with the real parameters.

The real libraries cannot run here, so the stand-ins are held against the API listings taken
from them (``../shared/gpu-libraries/``): TensorRT 11.4 for everything, TensorRT 10.13 as well for
the classes our code builds and runs engines with (it must run on both), CuPy 14.2 for the names
the project uses. The checker itself is tested at the end on small listings.
"""

import inspect
import re
import textwrap

import pytest

from gpu_libraries import STANDINS, use_standins_where_needed
from real_api_listings import (
    LISTINGS,
    Entry,
    parse_overloads,
    read_cupy_listing,
    read_tensorrt_listing,
    signature_problem,
)
from standin_departures import Rules, problems_of, public_names, with_values_ignored

TENSORRT_11 = LISTINGS / "tensorrt-11.4-api.txt"
TENSORRT_10 = LISTINGS / "tensorrt-10.13-api.txt"
CUPY = LISTINGS / "cupy-14.2-signatures.txt"
# The names of fusion, kernels, events and cupyx.scipy.ndimage's warps, listed apart.
CUPY_MORE = LISTINGS / "cupy-14.2-more-signatures.txt"
LISTINGS_PRESENT = all(path.is_file() for path in (TENSORRT_11, TENSORRT_10, CUPY, CUPY_MORE))
needs_listings = pytest.mark.skipif(not LISTINGS_PRESENT, reason=f"the real API listings are not in {LISTINGS}")

# The classes and functions our code builds and runs engines with: they must be the same in 10.x and 11.x.
ENGINE_API = {
    "Logger", "ILogger", "Runtime", "ICudaEngine", "IExecutionContext", "Dims", "DataType", "TensorIOMode",
    "nptype", "volume", "Builder", "INetworkDefinition", "ITensor", "OnnxParser", "ParserError",
    "IBuilderConfig", "BuilderFlag", "MemoryPoolType", "IOptimizationProfile", "IProgressMonitor", "IHostMemory",
}  # fmt: skip

CUPY_RULES = Rules(
    # Real names without a signature, so absent from the CuPy listing, as CuPy 14.2.0's source has them.
    unlisted_names=frozenset(
        {
            # NumPy's types, imported into cupy/__init__.py
            "bool_",
            "dtype",
            "float16",
            "float32",
            "float64",
            "int8",
            "int32",
            "int64",
            "uint8",
            # cupy/_creation/ranges.py
            "mgrid",
            # Attributes of the ndarray of cupy/_core/core.pyx
            "ndarray.shape",
            "ndarray.dtype",
            "ndarray.ndim",
            "ndarray.size",
            "ndarray.nbytes",
            "ndarray.strides",
            "ndarray.T",
            "ndarray.device",
            "ndarray.data",
            # cupy/cuda/stream.pyx and memory.pxd
            "cuda.Stream.null",
            "cuda.Stream.ptds",
            "cuda.Stream.ptr",
            "cuda.Stream.device_id",
            "cuda.Event.ptr",
            "cuda.MemoryPointer.ptr",
            "cuda.MemoryPointer.device_id",
            "cuda.MemoryPointer.device",
        }
    ),  # fmt: skip
    # The listing gives only some special methods of CuPy's classes; those are held against it.
    special_methods=lambda name, listing: {key.rsplit(".", 1)[1] for key in listing if key.startswith(f"{name}.__")},
)
# Names neither CuPy listing has, as CuPy 14.2's source and real wheel have them.
CUPY_DOCUMENTED = {
    # cupy/cuda/memory.pyx; the signature as the real wheel's OutOfMemoryError.__init__ gives it
    "cuda.memory.OutOfMemoryError": Entry("class", overloads=parse_overloads("OutOfMemoryError(size, total, limit=0)")),
    # cupy_backends/cuda/api/runtime.pyx; the signature as the real wheel's docstring gives it
    "cuda.runtime.getDeviceProperties": Entry("function", overloads=parse_overloads("getDeviceProperties(int device)")),
}  # fmt: skip
# The submodules of the cupy stand-in whose names the listing gives.
CUPY_COVERED_SUBMODULES = frozenset({"cuda", "cuda.runtime"})
CUPYX_COVERED_SUBMODULES = frozenset({"scipy", "scipy.ndimage"})

TENSORRT_RULES = Rules(
    # A Python property of the real enumeration, which the listing does not record (facts.md, 2d).
    unlisted_names=frozenset({"DataType.itemsize"}),
    # The listing records these for every class that defines them: a stand-in that defines one the
    # real class lacks (``ICudaEngine.__len__``) behaves differently.
    special_methods=lambda name, listing: {
        "__init__",
        "__getitem__",
        "__setitem__",
        "__len__",
        "__iter__",
        "__contains__",
        "__eq__",
        "__hash__",
        "__enter__",
        "__exit__",
    },  # fmt: skip
)

# Departures of stand-in files this suite's owner does not own: what the real library has instead.
# The xfails are strict, so a mended one fails until its entry goes.
KNOWN_DEPARTURES: dict[str, str] = {}


def _subjects() -> dict:
    """(library, dotted name) -> (stand-in object, listing, rules) for each public name of the stand-ins in use."""
    subjects = {}
    in_use = use_standins_where_needed()
    if "cupy" in in_use:
        import cupy

        listing = read_cupy_listing(CUPY, CUPY_MORE)
        listing.update(CUPY_DOCUMENTED)
        for name, value in public_names(cupy, CUPY_COVERED_SUBMODULES):
            subjects["cupy", name] = value, listing, CUPY_RULES
    # cupyx comes with CuPy: its stand-in, where there is one, stands in with CuPy's.
    if "cupy" in in_use and (STANDINS / "cupyx").is_dir():
        import cupyx

        listing = read_cupy_listing(CUPY, CUPY_MORE, library="cupyx")
        for name, value in public_names(cupyx, CUPYX_COVERED_SUBMODULES):
            subjects["cupyx", name] = value, listing, CUPY_RULES
    if "tensorrt" in in_use:
        import tensorrt

        latest, earlier = read_tensorrt_listing(TENSORRT_11), with_values_ignored(read_tensorrt_listing(TENSORRT_10))
        for name, value in public_names(tensorrt):
            subjects[f"tensorrt {latest.version}", name] = value, latest, TENSORRT_RULES
            if name in ENGINE_API:
                subjects[f"tensorrt {earlier.version}", name] = value, earlier, TENSORRT_RULES
    return subjects


SUBJECTS = _subjects() if LISTINGS_PRESENT else {}


def _cases() -> list:
    if not LISTINGS_PRESENT:
        return [pytest.param(None, None, id="no listings", marks=needs_listings)]
    if not SUBJECTS:
        reason = "the real libraries run here; the stand-ins are checked where they stand in"
        return [pytest.param(None, None, id="no stand-ins", marks=pytest.mark.skip(reason=reason))]
    cases = []
    for library, name in SUBJECTS:
        key = f"{library}:{name}"
        known = KNOWN_DEPARTURES.get(key)
        marks = [pytest.mark.xfail(reason=known, strict=True)] if known else []
        cases.append(pytest.param(library, name, id=key, marks=marks))
    return cases


@pytest.mark.parametrize("library, name", _cases())
def test_the_standin_has_only_what_the_real_library_has(library, name):
    value, listing, rules = SUBJECTS[library, name]
    problems = problems_of(name, value, listing, rules)
    assert not problems, "\n".join(problems)


@needs_listings
@pytest.mark.skipif("tensorrt" not in use_standins_where_needed(), reason="the real TensorRT is in use")
def test_the_tensorrt_standin_claims_the_release_it_is_held_against():
    import tensorrt

    if not public_names(tensorrt):
        pytest.skip("the TensorRT stand-in is still a placeholder without an API")
    listed = read_tensorrt_listing(TENSORRT_11).version
    assert re.fullmatch(rf"{re.escape(listed)}\.\d+\.\d+", tensorrt.__version__)


# The checker


@pytest.mark.parametrize(
    "standin, real, problem",
    [
        pytest.param(
            "(a, dtype=None, *, copy=None)",
            "f(a, dtype=None, order=None, *, copy=None, blocking=False)",
            None,
            id="fewer optional",
        ),
        pytest.param("(self, flags=0)", "f(self: B, flags: typing.SupportsInt = 0) -> N", None, id="pybind11 default"),
        pytest.param("(self, index)", "f(self: E, arg0: typing.SupportsInt) -> str", None, id="unnamed"),
        pytest.param("(a, b=1, c=2)", "f(a, b=1)", "parameter 'c' (position 2) has no counterpart", id="extra"),
        pytest.param(
            "(self, dtype, copy=True)",
            "f(self, dtype, order='K', copy=True)",
            "parameter 2 is 'copy', the real one",
            id="renamed",
        ),
        pytest.param(
            "(a, order='C')",
            "f(a, order='K')",
            "parameter 'order' has the default 'C', the real one 'K'",
            id="other default",
        ),
        pytest.param(
            "(a, axis)", "f(a, axis=0)", "parameter 'axis' has no default, the real one 0", id="default missing"
        ),
        pytest.param(
            "(self)", "f(self: R, logger: L) -> None", "required parameter 'logger' is missing", id="required missing"
        ),
        pytest.param(
            "(x, out=None)",
            r"f(x, /, out=None, \*, casting='same_kind')",
            "'x' can be passed by keyword",
            id="positional only",
        ),
        pytest.param(
            "(x, /, *, order='K')",
            "f(x, /, *, dtype=None)",
            "keyword-only parameter 'order' is not a keyword",
            id="keyword only",
        ),
        pytest.param("(*args)", "f(a)", "*args takes positional arguments the real one refuses", id="varargs"),
        pytest.param(
            "(self, shape=())",
            "1. f(self: D) -> None || 2. f(self: D, shape: Sequence[int]) -> None",
            None,
            id="default from an overload",
        ),
        pytest.param(
            "(self, *args)", "1. f(self) -> None || 2. f(self, dim0: int, dim1: int) -> None", None, id="dispatcher"
        ),
        pytest.param(
            "(self, *args, **kwargs)",
            "1. f(self) -> None || 2. f(self, dim0: int) -> None",
            "**kwargs takes any",
            id="dispatcher with kwargs",
        ),
        pytest.param("(device_id=-1)", "get_current_stream(int device_id=-1)", None, id="cython"),
        pytest.param(
            "(shape, dtype=float)",
            "f(shape: '_ShapeLike', dtype: 'DTypeLike' = <class 'float'>)",
            None,
            id="class default",
        ),
    ],
)
def test_a_signature_departs_only_where_it_accepts_or_binds_a_call_differently(standin, real, problem):
    namespace = {}
    exec(f"def f{standin}: pass", namespace)
    found = signature_problem(inspect.signature(namespace["f"]), parse_overloads(real))
    assert found == problem if problem is None else problem in (found or "")


SMALL_TENSORRT_LISTING = """\
ENUM Mode: NONE=0, INPUT=1
CLASS Engine bases=[]
  Engine.__init__: wrapper_descriptor = <slot wrapper '__init__' of 'tensorrt_bindings.tensorrt.Engine' objects>
  Engine.num_io_tensors: property (read-only) :: (arg0: tensorrt_bindings.tensorrt.Engine) -> int
  Engine.__getitem__: method :: __getitem__(self: tensorrt_bindings.tensorrt.Engine, arg0: typing.SupportsInt) -> str
  Engine.__enter__: method :: 
CLASS Shape bases=[]
  Shape.__init__: method :: __init__(self: tensorrt_bindings.tensorrt.Shape, shape: collections.abc.Sequence[typing.SupportsInt]) -> None
  Shape.__hash__: NoneType = None
CLASS Base bases=[]
  Base.__init__: method :: __init__(self: tensorrt_bindings.tensorrt.Base) -> None
  Base.Level: pybind11_type = <class 'tensorrt_bindings.tensorrt.Base.Level'>
  Base.LOW: Level = <Level.LOW: 0>
  Base.log: method :: log(self: tensorrt_bindings.tensorrt.Base, level: tensorrt_bindings.tensorrt.Base.Level, msg: str) -> None
CLASS Derived bases=['Base']
  Derived.__init__: method :: __init__(self: tensorrt_bindings.tensorrt.Derived, level: tensorrt_bindings.tensorrt.Base.Level = <Level.LOW: 0>) -> None
VALUE low = <Mode.NONE: 0> (Mode)
"""


class _Level:
    def __init__(self, name, value):
        self.name, self.value = name, value

    def __repr__(self):
        return f"<Level.{self.name}: {self.value}>"


# Small stand-in classes, each with at most one departure from SMALL_TENSORRT_LISTING. Like the
# TensorRT stand-in's, they name the real extension module as theirs.
_REAL_MODULE = "tensorrt_bindings.tensorrt"


class Engine:
    __module__ = _REAL_MODULE

    def __init__(self):
        raise TypeError("tensorrt_bindings.tensorrt.Engine: No constructor defined!")

    @property
    def num_io_tensors(self):
        return 1

    def __getitem__(self, index):
        return "x"


class ConstructibleEngine(Engine):
    __module__ = _REAL_MODULE

    def __init__(self):
        pass


class EngineWithLen(Engine):
    __module__ = _REAL_MODULE

    def __len__(self):
        return 1


class EngineWithSetter(Engine):
    __module__ = _REAL_MODULE

    num_io_tensors = property(lambda self: 1, lambda self, value: None)


class EngineWithMethod(Engine):
    __module__ = _REAL_MODULE

    def num_io_tensors(self):
        return 1


class Shape:
    __module__ = _REAL_MODULE
    __hash__ = None

    def __init__(self, shape):
        pass


class HashableShape(Shape):
    __module__ = _REAL_MODULE

    def __hash__(self):
        return 0


class Level:
    __module__ = _REAL_MODULE
    LOW = _Level("LOW", 0)
    __members__ = {"LOW": LOW}


class Base:
    __module__ = _REAL_MODULE
    Level = Level
    LOW = Level.LOW

    def log(self, level, msg):
        pass


class Derived(Base):
    __module__ = _REAL_MODULE

    def __init__(self, level=Level.LOW):
        pass


class DerivedWithOtherDefault(Base):
    __module__ = _REAL_MODULE

    def __init__(self, level=None):
        pass


class Mode:
    __module__ = _REAL_MODULE
    __members__ = {"NONE": 0, "INPUT": 1}


class ModeWithOtherValue(Mode):
    __module__ = _REAL_MODULE

    __members__ = {"NONE": 0, "INPUT": 2}


class ModeWithExtraMember(Mode):
    __module__ = _REAL_MODULE

    __members__ = {"NONE": 0, "OUTPUT": 2}


@pytest.mark.parametrize(
    "name, standin, problem",
    [
        pytest.param("Engine", "Engine", None, id="faithful engine"),
        pytest.param(
            "Engine",
            "ConstructibleEngine",
            "Engine: can be constructed, the real one has no constructor",
            id="constructible",
        ),
        pytest.param("Engine", "EngineWithLen", "Engine.__len__: not in the real library", id="len"),
        pytest.param(
            "Engine",
            "EngineWithSetter",
            "Engine.num_io_tensors: can be assigned, the real one is read-only",
            id="setter",
        ),
        pytest.param(
            "Engine",
            "EngineWithMethod",
            "Engine.num_io_tensors: is a function, the real one a property",
            id="method for property",
        ),
        pytest.param("Shape", "Shape", None, id="faithful shape"),
        pytest.param("Shape", "HashableShape", "Shape: is hashable, the real one is not", id="hashable"),
        pytest.param("Derived", "Derived", None, id="faithful derived"),
        pytest.param(
            "Derived",
            "DerivedWithOtherDefault",
            "parameter 'level' has the default None, the real one <Level.LOW: 0>",
            id="other default",
        ),
        pytest.param("Mode", "Mode", None, id="faithful enum"),
        pytest.param("Mode", "ModeWithOtherValue", "Mode.INPUT: is 2, the real one 1", id="other value"),
        pytest.param("Mode", "ModeWithExtraMember", "Mode.OUTPUT: not in the real enumeration", id="extra member"),
        pytest.param("Missing", "Engine", "Missing: not in the real library", id="missing"),
    ],
)
def test_a_class_departs_where_its_members_or_construction_do(tmp_path, name, standin, problem):
    listing_file = tmp_path / "tensorrt-11.4-api.txt"
    listing_file.write_text(SMALL_TENSORRT_LISTING)
    listing = read_tensorrt_listing(listing_file)
    problems = problems_of(name, globals()[standin], listing, TENSORRT_RULES)
    if problem is None:
        assert problems == []
    else:
        assert any(problem in found for found in problems), problems


def test_the_listings_are_read_as_they_are_written(tmp_path):
    cupy_file = tmp_path / "cupy-14.2-signatures.txt"
    cupy_file.write_text(
        textwrap.dedent(
            r"""
            cupy 14.2.0 (cupy-cuda12x), signatures as inspect.signature or the docstring gives them
            cp.floorNO-SIG; doc0=floor(x, /, out=None, \*, casting='same_kind', dtype=None)
            ndarray.astypeNO-SIG; doc0=_ndarray_base.astype(self, dtype, order='K') -> _ndarray_base
            cp.cuda.Stream(null=False, non_blocking=False)
            Stream.use(self)
            Device.use: present
            cp.fuseNO-SIG; doc0=fuse(*args, **kwargs)
            Stream.done: attribute
            Stream.ptr: instance attribute (int)
            Stream.null: <Stream 0 (device -1)> ptr 0
            Event.record(self, stream=None)
            Event.elapsed_time: absent
            cupyx.scipy.ndimage.shift(input, shift, output=None, order=3, mode='constant', cval=0.0, prefilter=True)
            """
        ).lstrip()
    )
    listing = read_cupy_listing(cupy_file)
    assert listing.version == "14.2.0"
    assert [(p.name, p.kind.name, p.default) for p in listing["floor"].overloads[0]] == [
        ("x", "POSITIONAL_ONLY", None),
        ("out", "POSITIONAL_OR_KEYWORD", "None"),
        ("casting", "KEYWORD_ONLY", "'same_kind'"),
        ("dtype", "KEYWORD_ONLY", "None"),
    ]
    assert {name: entry.kind for name, entry in listing.items()} == {
        "floor": "function", "ndarray.astype": "method", "ndarray": "class", "cuda.Stream": "class",
        "cuda.Stream.use": "method", "cuda.Device.use": "present", "cuda.Device": "class", "fuse": "function",
        "cuda.Stream.done": "property", "cuda.Stream.ptr": "present", "cuda.Stream.null": "present",
        "cuda.Event.record": "method", "cuda.Event": "class",
    }  # fmt: skip
    cupyx = read_cupy_listing(cupy_file, library="cupyx")
    assert {name: entry.kind for name, entry in cupyx.items()} == {"scipy.ndimage.shift": "function"}
    assert [p.name for p in cupyx["scipy.ndimage.shift"].overloads[0]][:3] == ["input", "shift", "output"]
    tensorrt_file = tmp_path / "tensorrt-11.4-api.txt"
    tensorrt_file.write_text(SMALL_TENSORRT_LISTING)
    tensorrt = read_tensorrt_listing(tensorrt_file)
    assert tensorrt["Base.Level"].members == {"LOW": 0}
    assert tensorrt["Mode"].members == {"NONE": 0, "INPUT": 1}
    assert tensorrt.find("Derived", "log") is tensorrt["Base.log"]
    assert tensorrt["Engine.__init__"].kind == "no constructor"
