"""Engine bytes that TensorRT refuses are named by where they came from: the engine file only when the constructor
read them from it, whatever else the object holds, and on whichever thread it runs."""

from __future__ import annotations

import threading

import pytest

from tessaro.detection import TrtDetector
from tessaro.swap import TrtSwapper

FILE_REFUSED = "TensorRT cannot load the engine file {!r}: "
BYTES_REFUSED = "TensorRT cannot load the engine bytes given: "
WAIT_SECONDS = 10


def refusal(make) -> str:
    with pytest.raises(RuntimeError) as raised:
        make()
    return str(raised.value)


@pytest.mark.parametrize("cls", [TrtDetector, TrtSwapper], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize(
    "file_name",
    [
        pytest.param("model.trt", id="engine path"),
        pytest.param("model.onnx", id="ONNX path"),
    ],
)
def test_bytes_given_with_a_path_are_the_bytes_given(tmp_path, cls, file_name):
    path = tmp_path / file_name
    path.write_bytes(b"not an engine either")

    assert refusal(lambda: cls(model_path=str(path), model_bytes=b"not an engine")).startswith(BYTES_REFUSED)


@pytest.mark.parametrize("cls", [TrtDetector, TrtSwapper], ids=lambda cls: cls.__name__)
def test_other_bytes_that_initialize_hands_on_during_a_construction_are_the_bytes_given(tmp_path, cls):
    path = tmp_path / "model.trt"
    path.write_bytes(b"not an engine")

    class HandingOnOtherBytes(cls):
        def initialize(self, model_bytes, device, device_id):
            super().initialize(b"other bytes", device, device_id)

    assert refusal(lambda: HandingOnOtherBytes(model_path=str(path))).startswith(BYTES_REFUSED)
    assert refusal(lambda: cls(model_path=str(path))).startswith(FILE_REFUSED.format(str(path)))


def test_constructions_on_two_threads_each_name_their_own_file_whichever_ends_first(tmp_path):
    first_inside, second_inside, first_done = threading.Event(), threading.Event(), threading.Event()
    messages = {}

    class Waiting(TrtDetector):
        """The first construction ends while the second is inside its initialize."""

        def initialize(self, model_bytes, device, device_id):
            first = threading.current_thread().name == "first"
            (first_inside if first else second_inside).set()
            assert (second_inside if first else first_done).wait(WAIT_SECONDS)
            super().initialize(model_bytes, device, device_id)

    def construct(name: str) -> None:
        path = tmp_path / f"{name}.trt"
        path.write_bytes(b"not an engine")
        try:
            messages[name] = refusal(lambda: Waiting(model_path=str(path)))
        finally:
            if name == "first":
                first_done.set()

    threads = [threading.Thread(target=construct, args=(name,), name=name) for name in ("first", "second")]
    threads[0].start()
    assert first_inside.wait(WAIT_SECONDS)
    threads[1].start()
    for thread in threads:
        thread.join(WAIT_SECONDS)

    assert {
        name: message.startswith(FILE_REFUSED.format(str(tmp_path / f"{name}.trt")))
        for name, message in messages.items()
    } == {"first": True, "second": True}
