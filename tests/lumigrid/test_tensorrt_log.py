"""The logger tessaro and lumigrid give TensorRT: made from the TensorRT module in use, one per process, it writes and
keeps messages."""

from __future__ import annotations

import enum
import re
import sys
import threading
import types

import cupy as cp
import pytest
import tensorrt

import lumigrid
from lumigrid import _tensorrt_log
from lumigrid._tensorrt_log import recording_logger
from models import detector_model, swapper_model
from tessaro.detection import TrtDetector
from tessaro.swap import TrtSwapper


class Severity(enum.Enum):
    """Like TensorRT's: ordered by int(), and no int itself."""

    INTERNAL_ERROR = 0
    ERROR = 1
    WARNING = 2
    INFO = 3
    VERBOSE = 4

    def __int__(self) -> int:
        return self.value


def tensorrt_module(name: str = "tensorrt"):
    """A module with an ILogger whose subclasses must call its __init__, as TensorRT's must."""

    class ILogger:
        INTERNAL_ERROR, ERROR, WARNING, INFO, VERBOSE = Severity

        def __init__(self) -> None:
            self.base_initialized = True

    module = types.ModuleType(name)
    module.ILogger = ILogger
    return module


LINE = re.compile(r"\[\d\d/\d\d/\d{4}-\d\d:\d\d:\d\d\] \[TRT\] \[([FEWIV])\] (.*)")


def test_the_logger_is_made_from_the_tensorrt_module_given():
    first, second = tensorrt_module(), tensorrt_module()

    logger = recording_logger(first)

    assert isinstance(logger, first.ILogger) and not isinstance(logger, second.ILogger)
    assert logger.base_initialized
    assert type(recording_logger(first)) is type(logger)
    assert isinstance(recording_logger(second), second.ILogger)
    assert logger.min_severity is Severity.WARNING


def test_messages_at_warning_or_worse_are_written_as_tensorrt_writes_them_and_kept(capsys):
    logger = recording_logger(tensorrt_module())

    for severity in Severity:
        logger.log(severity, f"{severity.name.lower()} message")

    lines = [LINE.fullmatch(line).groups() for line in capsys.readouterr().out.splitlines()]
    assert lines == [("F", "internal_error message"), ("E", "error message"), ("W", "warning message")]
    assert logger.count == 3
    assert logger.messages_since(0) == ["[F] internal_error message", "[E] error message", "[W] warning message"]


def test_a_lower_severity_keeps_more(capsys):
    logger = recording_logger(tensorrt_module(), Severity.VERBOSE)

    logger.log(Severity.VERBOSE, "detail")

    assert logger.messages_since(0) == ["[V] detail"]
    assert capsys.readouterr().out.endswith("[TRT] [V] detail\n")


def test_describe_since_tells_what_came_after_a_mark(capsys):
    logger = recording_logger(tensorrt_module())
    logger.log(Severity.ERROR, "before")
    mark = logger.count

    assert logger.describe_since(mark) == "TensorRT logged nothing"
    logger.log(Severity.ERROR, "first")
    logger.log(Severity.WARNING, "second")
    assert logger.describe_since(mark) == "TensorRT logged: [E] first; [W] second"


def test_only_the_latest_messages_are_kept(capsys, monkeypatch):
    monkeypatch.setattr(_tensorrt_log, "_KEPT_MESSAGES", 3)
    logger = recording_logger(tensorrt_module("small"))

    for number in range(5):
        logger.log(Severity.ERROR, str(number))

    assert logger.count == 5
    assert logger.messages_since(0) == ["[E] 2", "[E] 3", "[E] 4"]
    assert logger.messages_since(3) == ["[E] 3", "[E] 4"]


def test_a_closed_standard_output_does_not_make_log_fail(monkeypatch):
    class Closed:
        def write(self, text):
            raise ValueError("I/O operation on closed file.")

    monkeypatch.setattr("sys.stdout", Closed())
    logger = recording_logger(tensorrt_module())

    logger.log(Severity.ERROR, "kept anyway")

    assert logger.messages_since(0) == ["[E] kept anyway"]


def test_every_builder_and_runtime_of_one_tensorrt_module_shares_one_logger():
    first, second = tensorrt_module(), tensorrt_module()

    shared = _tensorrt_log.shared_logger(first)

    assert _tensorrt_log.shared_logger(first) is shared
    assert isinstance(shared, first.ILogger) and shared.min_severity is Severity.WARNING
    assert _tensorrt_log.shared_logger(second) is not shared


@pytest.fixture(scope="module")
def engines(engine_cache) -> dict[str, bytes]:
    return {
        "detector": engine_cache.engine(detector_model(6, height=64, width=64), (1, 3, 64, 64)),
        "swapper": engine_cache.engine(swapper_model(), (1, 3, 128, 128)),
    }


def test_every_detector_and_swapper_gives_tensorrt_the_one_shared_logger(engines, monkeypatch, capsys):
    given = []
    real_runtime = tensorrt.Runtime
    monkeypatch.setattr(tensorrt, "Runtime", lambda logger: given.append(logger) or real_runtime(logger))

    first, second = TrtDetector(model_bytes=engines["detector"]), TrtDetector(model_bytes=engines["detector"])
    TrtSwapper(model_bytes=engines["swapper"])

    shared = _tensorrt_log.shared_logger(tensorrt)
    assert first.logger is second.logger is shared
    assert len(given) == 3 and all(logger is shared for logger in given)


def test_an_engine_refused_after_other_objects_exist_still_names_what_tensorrt_logged(engines, tmp_path, capsys):
    onnx_path = tmp_path / "model.onnx"
    onnx_path.write_bytes(detector_model(6, height=64, width=64))
    lumigrid.onnx_to_trt_fixed_shape(str(onnx_path), str(tmp_path / "model.trt"), (1, 3, 64, 64))
    TrtDetector(model_bytes=engines["detector"])
    TrtSwapper(model_bytes=engines["swapper"])

    for cls in (TrtDetector, TrtSwapper):
        with pytest.raises(RuntimeError) as raised:
            cls(model_bytes=b"not an engine")
        assert str(raised.value).startswith("TensorRT cannot load the engine bytes given: TensorRT logged: [E] ")


def test_messages_are_quoted_only_to_the_thread_that_logged_them(capsys):
    logger = recording_logger(tensorrt_module())
    mark = logger.count
    other = threading.Thread(target=logger.log, args=(Severity.ERROR, "the other thread's"))

    logger.log(Severity.ERROR, "this thread's")
    other.start()
    other.join()

    assert logger.describe_since(mark) == "TensorRT logged: [E] this thread's"
    assert logger.count == mark + 2


def test_refusals_in_two_threads_each_quote_their_own_log(engines, capsys):
    swappers = {faces: TrtSwapper(model_bytes=engines["swapper"]) for faces in (17, 18)}
    start = threading.Barrier(len(swappers))
    messages: dict[int, list[str]] = {faces: [] for faces in swappers}

    def refused_calls(faces: int) -> None:
        batch, latent = cp.zeros((faces, 3, 128, 128), cp.float32), cp.zeros((faces, 512), cp.float32)
        start.wait()
        for _ in range(300):
            with pytest.raises(ValueError) as raised:
                swappers[faces].forward(batch, latent)
            messages[faces].append(str(raised.value))

    interval = sys.getswitchinterval()
    # Threads that take turns often: the log of one lands between the other's call and its message.
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=refused_calls, args=(faces,)) for faces in swappers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)

    for faces, other in ((17, 18), (18, 17)):
        assert len(messages[faces]) == 300
        quoted = [message.split("TensorRT logged: ", 1)[1] for message in messages[faces]]
        assert all(f"[{faces}," in quote and f"[{other}," not in quote for quote in quoted), faces
