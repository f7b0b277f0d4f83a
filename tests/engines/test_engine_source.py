"""How a TensorRT class finds its engine: an engine file, the ONNX model beside it (built first), or bytes."""

from __future__ import annotations

import contextlib
import os
from pathlib import Path
from types import SimpleNamespace

import pytest

import tessaro.detection as detection
import tessaro.swap as swap

GIVEN_BYTES = b"engine bytes given by the caller"
ONNX_CONTENT = b"an ONNX model"
ENGINE_CONTENT = b"an engine file \x00\r\n"


class RecordingDetector(detection.TrtDetector):
    def initialize(self, model_bytes, device, device_id):
        self.initialize_calls = [*getattr(self, "initialize_calls", []), (model_bytes, device, device_id)]


class RecordingSwapper(swap.TrtSwapper):
    def initialize(self, model_bytes, device, device_id):
        self.initialize_calls = [*getattr(self, "initialize_calls", []), (model_bytes, device, device_id)]


# (recording class, its module, the input shape its engines are built for)
CLASSES = [
    pytest.param((RecordingDetector, detection, (1, 3, 640, 640)), id="TrtDetector"),
    pytest.param((RecordingSwapper, swap, (1, 3, 128, 128)), id="TrtSwapper"),
]


class RecordingBuilder:
    """Stands for `px`: records each engine build and writes an engine file as the real builder would."""

    def __init__(self, writes: bool = True, error: Exception | None = None) -> None:
        self.builds = []
        self.writes = writes
        self.error = error

    def onnx_to_trt_fixed_shape(self, *args, **kwargs):
        self.builds.append((args, kwargs))
        if self.error is not None:
            raise self.error
        if self.writes:
            Path(args[1]).write_bytes(b"built from " + Path(args[0]).read_bytes())


class RecordingOs:
    """Stands for the module's `os`: records every existence test and answers it truthfully."""

    def __init__(self) -> None:
        self.tested = []
        self.path = SimpleNamespace(exists=self._exists)

    def _exists(self, path):
        self.tested.append(path)
        return os.path.exists(path)


@pytest.fixture(params=CLASSES)
def trt_class(request, monkeypatch):
    """A recording TensorRT class, with its module's `px` and `os` replaced by recorders (as `.builder`, `.os`)."""
    cls, module, shape = request.param
    builder, recording_os = RecordingBuilder(), RecordingOs()
    monkeypatch.setattr(module, "px", builder)
    monkeypatch.setattr(module, "os", recording_os)
    return SimpleNamespace(cls=cls, module=module, shape=shape, builder=builder, os=recording_os)


def make_files(folder: Path, names) -> None:
    for name in names:
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(ENGINE_CONTENT if Path(name).suffix.lower() != ".onnx" else ONNX_CONTENT)


# given path, files present, ONNX model built from (None: no build), engine file loaded
RESOLVED = [
    ("m.onnx", ["m.onnx"], "m.onnx", "m.trt"),
    ("m.onnx", ["m.onnx", "m.trt"], None, "m.trt"),
    ("m.onnx", ["m.trt"], None, "m.trt"),
    ("m.trt", ["m.onnx"], "m.onnx", "m.trt"),
    ("m.trt", ["m.trt", "m.onnx"], None, "m.trt"),
    ("m.engine", ["m.engine"], None, "m.engine"),
    ("M.ONNX", ["M.ONNX"], "M.ONNX", "M.trt"),
    ("m.Onnx", ["m.Onnx", "m.trt"], None, "m.trt"),
    ("m.TRT", ["m.onnx"], "m.onnx", "m.TRT"),
    ("x.onnx.d/m.onnx", ["x.onnx.d/m.onnx"], "x.onnx.d/m.onnx", "x.onnx.d/m.trt"),
    ("x.trt.d/m.trt", ["x.trt.d/m.onnx"], "x.trt.d/m.onnx", "x.trt.d/m.trt"),
    ("x.onnx/m.engine", ["x.onnx/m.engine"], None, "x.onnx/m.engine"),
]


@pytest.mark.parametrize(
    "given, present, built_from, loaded",
    RESOLVED,
    ids=[f"{given} with {'+'.join(present)}" for given, present, _, _ in RESOLVED],
)
def test_the_engine_file_is_found_or_built_then_loaded(
    tmp_path, trt_class, opened_files, given, present, built_from, loaded
):
    make_files(tmp_path, present)
    engine_path = str(tmp_path / loaded)

    model = trt_class.cls(model_path=str(tmp_path / given), device="cuda:1")

    expected_builds = (
        []
        if built_from is None
        else [((str(tmp_path / built_from), engine_path, trt_class.shape), {"precision": "tf32"})]
    )
    assert trt_class.builder.builds == expected_builds
    for args, _ in trt_class.builder.builds:
        assert type(args[2]) is tuple and all(type(value) is int for value in args[2])
    assert model.model_path == engine_path
    assert model.model_bytes == Path(engine_path).read_bytes()
    assert model.initialize_calls == [(model.model_bytes, "cuda:1", "1")]
    assert model.initialize_calls[0][0] is model.model_bytes
    assert [(args, kwargs) for args, kwargs, _ in opened_files] == [((engine_path, "rb"), {})]
    assert sorted(path.name for path in tmp_path.rglob("*") if path.is_file()) == sorted(
        {Path(name).name for name in [*present, loaded]}
    )


@pytest.mark.parametrize(
    "present, tested",
    [
        pytest.param(["m.trt"], ["m.trt", "m.trt"], id="engine present"),
        pytest.param(["m.onnx"], ["m.trt", "m.onnx", "m.trt"], id="only the model present"),
        pytest.param([], ["m.trt", "m.onnx", "m.onnx", "m.trt"], id="neither present"),
    ],
)
def test_the_model_is_tested_only_when_the_engine_is_missing(tmp_path, trt_class, present, tested):
    make_files(tmp_path, present)

    with pytest.raises(FileNotFoundError) if not present else contextlib.nullcontext():
        trt_class.cls(model_path=str(tmp_path / "m.trt"))

    assert trt_class.os.tested == [str(tmp_path / name) for name in tested]


@pytest.mark.parametrize(
    "given, onnx_path, engine_path",
    [
        pytest.param("m.onnx", "m.onnx", "m.trt", id="from the model path"),
        pytest.param("m.trt", "m.onnx", "m.trt", id="from the engine path"),
        pytest.param("m.engine", "m.engine", "m.engine", id="other extension"),
        pytest.param("x.onnx.d/m.onnx", "x.onnx.d/m.onnx", "x.onnx.d/m.trt", id="folder named like a model"),
    ],
)
def test_neither_file_raises_file_not_found_naming_both(
    tmp_path, trt_class, opened_files, given, onnx_path, engine_path
):
    given_path = str(tmp_path / given)
    model = trt_class.cls.__new__(trt_class.cls)

    with pytest.raises(FileNotFoundError) as raised:
        model.__init__(model_path=given_path)

    assert type(raised.value) is FileNotFoundError
    assert str(raised.value) == (
        f"Model file not found: onnx: {tmp_path / onnx_path}:False, trt: {tmp_path / engine_path}:False"
    )
    assert model.model_path == given_path
    assert trt_class.builder.builds == []
    assert opened_files == []
    assert not hasattr(model, "initialize_calls")


@pytest.mark.parametrize(
    "path",
    [
        pytest.param(None, id="no path"),
        pytest.param("missing.onnx", id="missing path"),
        pytest.param("present.trt", id="engine path"),
    ],
)
def test_given_bytes_are_handed_on_and_no_file_is_tested_built_or_read(tmp_path, trt_class, opened_files, path):
    make_files(tmp_path, ["present.trt"])
    model_path = None if path is None else str(tmp_path / path)

    model = trt_class.cls(model_path, GIVEN_BYTES, "cpu")

    assert model.initialize_calls == [(GIVEN_BYTES, "cpu", "0")]
    assert model.initialize_calls[0][0] is GIVEN_BYTES
    assert model.model_path == model_path
    assert (trt_class.os.tested, trt_class.builder.builds, opened_files) == ([], [], [])


def test_neither_path_nor_bytes_hands_none_to_initialize(trt_class, opened_files):
    model = trt_class.cls()

    assert model.initialize_calls == [(None, "cuda", "0")]
    assert (trt_class.os.tested, trt_class.builder.builds, opened_files) == ([], [], [])


@pytest.mark.parametrize(
    "cls",
    [
        pytest.param(detection.TrtDetector, id="TrtDetector"),
        pytest.param(swap.TrtSwapper, id="TrtSwapper"),
    ],
)
def test_without_a_model_initialize_refuses_none(cls):
    with pytest.raises(TypeError) as raised:
        cls(device="cpu")

    assert str(raised.value) == "Argument 'model_bytes' has incorrect type (expected bytes, got NoneType)"


def test_a_build_that_writes_no_file_raises_file_not_found(tmp_path, trt_class):
    make_files(tmp_path, ["m.onnx"])
    trt_class.builder.writes = False
    model = trt_class.cls.__new__(trt_class.cls)

    with pytest.raises(FileNotFoundError) as raised:
        model.__init__(model_path=str(tmp_path / "m.onnx"))

    assert str(raised.value) == f"Model file not found: {tmp_path / 'm.trt'}"
    assert len(trt_class.builder.builds) == 1
    assert model.model_path == str(tmp_path / "m.trt")
    assert not hasattr(model, "initialize_calls")


def test_a_build_error_propagates_unchanged(tmp_path, trt_class, opened_files):
    make_files(tmp_path, ["m.onnx"])
    trt_class.builder.error = RuntimeError("the build failed")
    model = trt_class.cls.__new__(trt_class.cls)

    with pytest.raises(RuntimeError) as raised:
        model.__init__(model_path=str(tmp_path / "m.onnx"))

    assert raised.value is trt_class.builder.error
    assert model.model_path == str(tmp_path / "m.onnx")
    assert model.model_bytes is None
    assert opened_files == []
    assert not hasattr(model, "initialize_calls")


def test_an_error_of_initialize_propagates_and_the_built_engine_stays(tmp_path, trt_class):
    make_files(tmp_path, ["m.onnx"])
    error = ValueError("initialize failed")

    class Failing(trt_class.cls):
        def initialize(self, model_bytes, device, device_id):
            raise error

    model = Failing.__new__(Failing)
    with pytest.raises(ValueError) as raised:
        model.__init__(model_path=str(tmp_path / "m.onnx"))

    assert raised.value is error
    assert (tmp_path / "m.trt").read_bytes() == b"built from " + ONNX_CONTENT
    assert model.model_bytes == (tmp_path / "m.trt").read_bytes()


def test_the_engine_file_is_closed_before_initialize_runs(tmp_path, trt_class, opened_files):
    make_files(tmp_path, ["m.trt"])

    class ClosedFileCheck(trt_class.cls):
        def initialize(self, model_bytes, device, device_id):
            self.files_closed = [file.closed for _, _, file in opened_files]

    model = ClosedFileCheck(model_path=str(tmp_path / "m.trt"))

    assert model.files_closed == [True]


def test_an_engine_path_that_is_a_folder_raises_the_file_error(tmp_path, trt_class):
    (tmp_path / "m.trt").mkdir()
    model = trt_class.cls.__new__(trt_class.cls)

    with pytest.raises(IsADirectoryError):
        model.__init__(model_path=str(tmp_path / "m.onnx"))

    assert trt_class.builder.builds == []
    assert not hasattr(model, "initialize_calls")


def test_what_the_base_constructor_stored_is_what_is_resolved(tmp_path, trt_class):
    make_files(tmp_path, ["stored.trt"])
    base = trt_class.cls.__mro__[2]

    class RewritingBase(base):
        def __init__(self, *args):
            self.base_call = args
            super().__init__(*args)
            self.model_path = str(tmp_path / "stored.trt")
            self.device_id = "7"

    class Model(trt_class.cls, RewritingBase):
        pass

    model = Model(str(tmp_path / "given.onnx"), None, "cpu")

    assert model.base_call == (str(tmp_path / "given.onnx"), None, "cpu")
    assert model.model_path == str(tmp_path / "stored.trt")
    assert model.initialize_calls == [(ENGINE_CONTENT, "cpu", "7")]
