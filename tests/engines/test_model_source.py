"""How an OnnxDetector gets its model: a file path, the model's bytes, or neither."""

from __future__ import annotations

import builtins
import functools
import io
import signal
from pathlib import Path

import pytest

from fresh_interpreter import run_python
from models import detector_model
from tessaro.base import BaseDetector
from tessaro.detection import OnnxDetector

NO_MODEL_MESSAGE = "model_bytes must be provided if model_path is not specified"
# Every byte value, including the line endings that a text-mode read would alter.
FILE_CONTENT = bytes(range(256)) + b"\r\n\n\r" + bytes(range(255, -1, -1))
GIVEN_BYTES = b"model bytes given by the caller"


class RecordingDetector(OnnxDetector):
    """Keeps what the constructor hands to `initialize` instead of opening a session."""

    def initialize(self, model_bytes, device, device_id="0"):
        self.initialize_calls = [*getattr(self, "initialize_calls", []), (model_bytes, device, device_id)]


def unconstructed(cls: type = RecordingDetector):
    """An object of `cls` whose constructor has not run, so a failing `__init__` leaves it inspectable."""
    return cls.__new__(cls)


@pytest.fixture
def model_file(tmp_path: Path) -> Path:
    path = tmp_path / "detector.onnx"
    path.write_bytes(FILE_CONTENT)
    return path


def test_a_path_alone_is_read_whole_as_bytes_and_handed_to_initialize(model_file, opened_files):
    detector = RecordingDetector(model_path=str(model_file), device="cpu")

    assert type(detector.model_bytes) is bytes
    assert detector.model_bytes == FILE_CONTENT
    assert detector.model_path == str(model_file)
    assert detector.initialize_calls == [(FILE_CONTENT, "cpu", "0")]
    assert detector.initialize_calls[0][0] is detector.model_bytes
    assert [(args, kwargs) for args, kwargs, _ in opened_files] == [((str(model_file), "rb"), {})]


def test_the_file_is_closed_before_initialize_runs(model_file, opened_files):
    class ClosedFileCheck(OnnxDetector):
        def initialize(self, model_bytes, device, device_id="0"):
            self.files_closed = [file.closed for _, _, file in opened_files]

    detector = ClosedFileCheck(model_path=str(model_file), device="cpu")

    assert detector.files_closed == [True]


def test_a_model_file_gives_a_ready_detector(tmp_path):
    path = tmp_path / "detector.onnx"
    path.write_bytes(detector_model(9, height=64, width=64))

    detector = OnnxDetector(model_path=str(path), device="cpu")

    assert detector.model_bytes == path.read_bytes()
    assert [output.name for output in detector.session.get_outputs()] == detector.output_names
    assert len(detector.output_names) == 9


@pytest.mark.parametrize(
    "path_exists",
    [
        pytest.param(True, id="existing file"),
        pytest.param(False, id="missing file"),
    ],
)
def test_given_bytes_win_over_a_path_and_no_file_is_opened(tmp_path, opened_files, path_exists):
    path = tmp_path / "detector.onnx"
    if path_exists:
        path.write_bytes(FILE_CONTENT)

    detector = RecordingDetector(model_path=str(path), model_bytes=GIVEN_BYTES, device="cpu")

    assert opened_files == []
    assert detector.model_bytes is GIVEN_BYTES
    assert detector.model_path == str(path)
    assert detector.initialize_calls == [(GIVEN_BYTES, "cpu", "0")]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="no arguments"),
        pytest.param((), {"device": "cpu"}, id="device only"),
        pytest.param((None, None, "cpu"), {}, id="None and None by position"),
        pytest.param((), {"model_path": None, "model_bytes": None}, id="None and None by keyword"),
    ],
)
def test_neither_path_nor_bytes_fails_the_assertion(opened_files, args, kwargs):
    detector = unconstructed()

    with pytest.raises(AssertionError) as raised:
        detector.__init__(*args, **kwargs)

    assert str(raised.value) == NO_MODEL_MESSAGE
    assert not hasattr(detector, "initialize_calls")
    assert opened_files == []


def test_without_assertions_initialize_gets_none_and_rejects_it(tmp_path):
    printed = run_python(
        """
        from tessaro.detection import OnnxDetector

        class RecordingDetector(OnnxDetector):
            def initialize(self, model_bytes, device, device_id="0"):
                print("initialize", (model_bytes, device, device_id))

        print("optimize", sys.flags.optimize)
        RecordingDetector(device="cpu")
        try:
            OnnxDetector(device="cpu")
        except Exception as error:
            print(type(error).__name__, error)
        """,
        tmp_path,
        "-O",
    )

    assert printed.splitlines() == [
        "optimize 1",
        "initialize (None, 'cpu', '0')",
        "TypeError Argument 'model_bytes' has incorrect type (expected bytes, got NoneType)",
    ]


@pytest.mark.parametrize(
    "make_path, error_type",
    [
        pytest.param(lambda folder: folder / "missing.onnx", FileNotFoundError, id="missing file"),
        pytest.param(lambda folder: folder, IsADirectoryError, id="directory"),
    ],
)
def test_a_path_that_cannot_be_opened_raises_the_file_error_and_skips_initialize(tmp_path, make_path, error_type):
    path = str(make_path(tmp_path))
    detector = unconstructed()

    with pytest.raises(error_type) as raised:
        detector.__init__(model_path=path, device="cpu")

    assert type(raised.value) is error_type
    assert raised.value.filename == path
    assert not hasattr(detector, "initialize_calls")
    assert detector.model_bytes is None


class ModelBytes(bytes):
    """Bytes by inheritance only, which the exact type check refuses."""


@pytest.mark.parametrize(
    "kwargs, argument, expected, got",
    [
        pytest.param({"model_bytes": bytearray(GIVEN_BYTES)}, "model_bytes", "bytes", "bytearray", id="byte array"),
        pytest.param({"model_bytes": memoryview(GIVEN_BYTES)}, "model_bytes", "bytes", "memoryview", id="memory view"),
        pytest.param(
            {"model_bytes": ModelBytes(GIVEN_BYTES)}, "model_bytes", "bytes", "ModelBytes", id="bytes subclass"
        ),
        pytest.param(
            {"model_path": Path("detector.onnx")},
            "model_path",
            "str",
            type(Path("detector.onnx")).__name__,
            id="path object",
        ),
        pytest.param({"model_path": b"detector.onnx"}, "model_path", "str", "bytes", id="path as bytes"),
        pytest.param({"model_bytes": GIVEN_BYTES, "device": None}, "device", "str", "NoneType", id="device None"),
    ],
)
def test_a_wrongly_typed_source_is_refused_before_the_base_constructor_runs(
    opened_files, kwargs, argument, expected, got
):
    detector = unconstructed()

    with pytest.raises(TypeError) as raised:
        detector.__init__(**kwargs)

    assert str(raised.value) == f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"
    assert vars(detector) == {}
    assert opened_files == []


@pytest.mark.parametrize(
    "make_args, expected_call",
    [
        pytest.param(lambda path: (path, None, "cpu"), (FILE_CONTENT, "cpu", "0"), id="path, None, device"),
        pytest.param(
            lambda path: (None, GIVEN_BYTES, "cuda:1"), (GIVEN_BYTES, "cuda:1", "1"), id="None, bytes, cuda:1"
        ),
        pytest.param(
            lambda path: (path, GIVEN_BYTES, "any device text"),
            (GIVEN_BYTES, "any device text", "0"),
            id="path, bytes, free text device",
        ),
    ],
)
def test_arguments_by_position(model_file, make_args, expected_call):
    detector = RecordingDetector(*make_args(str(model_file)))

    assert detector.initialize_calls == [expected_call]


def test_initialize_gets_what_the_base_constructor_stored_and_the_base_gets_positions():
    class RewritingBase(BaseDetector):
        def __init__(self, *args, **kwargs):
            self.base_call = (args, kwargs)
            super().__init__(*args, **kwargs)
            self.model_bytes = b"bytes stored by the base"
            self.device = "device stored by the base"
            self.device_id = "7"

    class Detector(RecordingDetector, RewritingBase):
        pass

    detector = Detector(model_bytes=GIVEN_BYTES, device="cpu")

    assert detector.base_call == ((None, GIVEN_BYTES, "cpu"), {})
    assert detector.initialize_calls == [(b"bytes stored by the base", "device stored by the base", "7")]


class FailingRead(io.FileIO):
    """A real open file whose read fails, as a failing disk would make it."""

    error = OSError(5, "Input/output error")

    def read(self, *args):
        raise self.error


class RefusedModelBytes(RecordingDetector):
    """Storing the file's contents fails: the attribute takes only None."""

    error = RuntimeError("the model cannot be kept")

    @property
    def model_bytes(self):
        return self.__dict__.get("model_bytes")

    @model_bytes.setter
    def model_bytes(self, value):
        if value is not None:
            raise self.error
        self.__dict__["model_bytes"] = value


@pytest.mark.parametrize(
    "failure",
    [
        pytest.param("read", id="reading fails"),
        pytest.param("store", id="storing fails"),
    ],
)
def test_the_file_is_closed_when_reading_fails(monkeypatch, model_file, opened_files, failure):
    if failure == "read":

        def failing_open(*args, **kwargs):
            file = FailingRead(args[0], "rb")
            opened_files.append((args, kwargs, file))
            return file

        monkeypatch.setattr(builtins, "open", failing_open)
        detector, error = unconstructed(), FailingRead.error
    else:
        detector, error = unconstructed(RefusedModelBytes), RefusedModelBytes.error

    with pytest.raises(type(error)) as raised:
        detector.__init__(model_path=str(model_file), device="cpu")

    assert raised.value is error
    assert [file.closed for _, _, file in opened_files] == [True]
    assert not hasattr(detector, "initialize_calls")


class ExitRecorder:
    """An open file whose `read` may be replaced by a C function, so that its error carries no traceback, as
    errors raised in C code do; `__exit__` records what it receives and answers `suppress`."""

    def __init__(self, file, read=None, suppress: bool = False, exit_error: BaseException | None = None) -> None:
        self.file = file
        self.read = read or file.read
        self.suppress = suppress
        self.exit_error = exit_error
        self.exit_calls = []

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.exit_calls.append(exc_info)
        self.file.__exit__(*exc_info)
        if self.exit_error is not None:
            raise self.exit_error
        return self.suppress


@pytest.fixture
def recorded_open(monkeypatch):
    """`recorded_open(**options)` makes `open` hand out ExitRecorders with those options; returns them as a list."""

    def install(read_of=None, **options) -> list:
        opened = []
        real_open = builtins.open

        def recording_open(*args, **kwargs):
            file = real_open(*args, **kwargs)
            opened.append(ExitRecorder(file, read_of(file) if read_of else None, **options))
            return opened[-1]

        monkeypatch.setattr(builtins, "open", recording_open)
        return opened

    return install


# Reading this process's own memory from its start fails in the kernel with EIO.
UNREADABLE = "/proc/self/mem"


@pytest.mark.parametrize(
    "read_of, error_type",
    [
        pytest.param(None, OSError, id="device read error"),
        pytest.param(lambda file: functools.partial(bytes, 2**62), MemoryError, id="out of memory"),
        pytest.param(
            lambda file: functools.partial(signal.raise_signal, signal.SIGINT), KeyboardInterrupt, id="interrupted"
        ),
    ],
)
def test_an_error_raised_in_c_while_reading_propagates_and_reaches_exit(recorded_open, read_of, error_type):
    opened = recorded_open(read_of)
    detector = unconstructed()

    with pytest.raises(error_type) as raised:
        detector.__init__(model_path=UNREADABLE, device="cpu")

    assert type(raised.value) is error_type
    [file] = opened
    assert file.exit_calls == [(error_type, raised.value, None)]
    assert file.file.closed
    assert not hasattr(detector, "initialize_calls")


def test_an_exit_that_suppresses_the_read_error_leaves_no_model(recorded_open):
    opened = recorded_open(suppress=True)

    with pytest.raises(AssertionError) as raised:
        unconstructed().__init__(model_path=UNREADABLE, device="cpu")

    assert str(raised.value) == NO_MODEL_MESSAGE
    assert [exc_info[0] for exc_info in opened[0].exit_calls] == [OSError]


def test_an_error_of_exit_itself_propagates_with_the_read_error_as_its_context(recorded_open):
    exit_error = ValueError("closing failed")
    opened = recorded_open(exit_error=exit_error)

    with pytest.raises(ValueError) as raised:
        unconstructed().__init__(model_path=UNREADABLE, device="cpu")

    assert raised.value is exit_error
    assert type(raised.value.__context__) is OSError
    assert opened[0].exit_calls[0][1] is raised.value.__context__
