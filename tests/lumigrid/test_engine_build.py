"""lumigrid.onnx_to_trt_fixed_shape: an ONNX model built into a TensorRT engine file for one input shape."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import re
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import tensorrt as trt

import lumigrid
from fresh_interpreter import CHILD_PRELUDE, run_child
from models import detector_model, model_with_inputs, swapper_model

build = lumigrid.onnx_to_trt_fixed_shape


def write_model(folder: Path, model: bytes, name: str = "m.onnx") -> Path:
    path = folder / name
    path.write_bytes(model)
    return path


def load(engine_path: Path):
    runtime = trt.Runtime(trt.Logger(trt.Logger.WARNING))
    engine = runtime.deserialize_cuda_engine(engine_path.read_bytes())
    assert engine is not None
    return engine


def profile(engine, name: str) -> list[tuple[int, ...]]:
    return [tuple(dims) for dims in engine.get_tensor_profile_shape(name, 0)]


def folder_contents(folder: Path) -> list[str]:
    return sorted(path.name for path in folder.iterdir())


@pytest.fixture
def model_folder(tmp_path: Path) -> Path:
    folder = tmp_path / "models"
    folder.mkdir()
    return folder


def test_a_built_engine_loads_and_keeps_the_model_outputs_in_order(model_folder, capsys):
    onnx_path = write_model(model_folder, detector_model(9, height=64, width=64))
    engine_path = model_folder / "m.trt"

    assert build(str(onnx_path), str(engine_path), (1, 3, 64, 64)) is None

    engine = load(engine_path)
    names = [engine[index] for index in range(engine.num_io_tensors)]
    assert names == ["input.1", *(f"{kind}_{stride}" for kind in ("score", "bbox", "kps") for stride in (8, 16, 32))]
    assert profile(engine, "input.1") == [(1, 3, 64, 64)] * 3
    assert folder_contents(model_folder) == ["m.onnx", "m.trt"]
    printed = capsys.readouterr().out.splitlines()
    assert printed[0] == (
        f"Building a TensorRT engine from {onnx_path} for input shape (1, 3, 64, 64), precision tf32: "
        "this can take a few minutes"
    )
    assert re.fullmatch(
        rf"TensorRT engine written to {re.escape(str(engine_path))} \(\d+\.\d MB\) in \d+\.\d s", printed[-1]
    )


def test_build_phases_are_printed_one_line_each(model_folder, capsys):
    onnx_path = write_model(model_folder, detector_model(6, height=32, width=32))

    build(onnx_path, model_folder / "m.trt", (1, 3, 32, 32))

    phases = [line for line in capsys.readouterr().out.splitlines() if line.startswith("  TensorRT build: ")]
    assert phases
    assert len(phases) == len(set(phases))


@pytest.mark.parametrize(
    "shape, max_batch, batches",
    [
        # Tuned for full batches: a swapper's runs are mostly max_batch faces.
        pytest.param((1, 3, 128, 128), 16, (1, 16, 16), id="default max_batch"),
        pytest.param((1, 3, 128, 128), 4, (1, 4, 4), id="max_batch 4"),
        pytest.param((2, 3, 128, 128), 1, (1, 2, 2), id="shape batch above max_batch"),
    ],
)
def test_a_dynamic_batch_takes_one_to_max_batch_on_every_input(model_folder, shape, max_batch, batches):
    onnx_path = write_model(model_folder, swapper_model())

    build(str(onnx_path), str(model_folder / "m.trt"), shape, max_batch=max_batch)

    engine = load(model_folder / "m.trt")
    assert profile(engine, "target") == [(batch, 3, 128, 128) for batch in batches]
    assert profile(engine, "source") == [(batch, 512) for batch in batches]


def test_open_image_dimensions_take_the_shape(model_folder):
    onnx_path = write_model(model_folder, detector_model(9, symbolic_input=True))

    build(str(onnx_path), str(model_folder / "m.trt"), (1, 3, 64, 96))

    assert profile(load(model_folder / "m.trt"), "input.1") == [(1, 3, 64, 96), (1, 3, 64, 96), (16, 3, 64, 96)]


def test_the_image_input_is_the_four_dimensional_one(model_folder):
    onnx_path = write_model(model_folder, model_with_inputs({"latent": ["N", 512], "faces": ["N", 3, 8, 8]}, 1))

    build(str(onnx_path), str(model_folder / "m.trt"), (2, 3, 8, 8), max_batch=4)

    engine = load(model_folder / "m.trt")
    assert profile(engine, "faces") == [(1, 3, 8, 8), (4, 3, 8, 8), (4, 3, 8, 8)]
    assert profile(engine, "latent") == [(1, 512), (4, 512), (4, 512)]


@pytest.mark.parametrize(
    "model, shape, message",
    [
        pytest.param(
            detector_model(9, height=64, width=64),
            (1, 3, 640, 640),
            "The model's input 'input.1' has shape (1, 3, 64, 64), which the engine shape (1, 3, 640, 640) contradicts",
            id="fixed size",
        ),
        pytest.param(
            model_with_inputs({"image": [2, 3, 8, 8]}, 1),
            (1, 3, 8, 8),
            "The model's input 'image' has shape (2, 3, 8, 8), which the engine shape (1, 3, 8, 8) contradicts",
            id="fixed batch",
        ),
        pytest.param(
            model_with_inputs({"image": [1, 8, 8]}, 1),
            (1, 3, 8, 8),
            "The model's input 'image' has shape (1, 8, 8), which the engine shape (1, 3, 8, 8) contradicts",
            id="three dimensions",
        ),
        pytest.param(
            model_with_inputs({"image": ["N", 3, 8, 8], "extra": ["N", "K"]}, 1),
            (1, 3, 8, 8),
            "The model's input 'extra' has shape (-1, -1): only its first (batch) dimension may be dynamic",
            id="open dimension of another input",
        ),
    ],
)
def test_a_model_that_contradicts_the_shape_is_refused_and_nothing_is_written(model_folder, model, shape, message):
    onnx_path = write_model(model_folder, model)

    with pytest.raises(ValueError) as raised:
        build(str(onnx_path), str(model_folder / "m.trt"), shape)

    assert str(raised.value) == message
    assert folder_contents(model_folder) == ["m.onnx"]


@pytest.mark.parametrize("precision, tf32", [("tf32", True), ("fp32", False)])
def test_precision_sets_tf32(model_folder, monkeypatch, precision, tf32):
    configs = []
    create_builder_config = trt.Builder.create_builder_config

    def recording(builder):
        configs.append(create_builder_config(builder))
        return configs[-1]

    monkeypatch.setattr(trt.Builder, "create_builder_config", recording)
    onnx_path = write_model(model_folder, detector_model(6, height=32, width=32))

    build(str(onnx_path), str(model_folder / "m.trt"), (1, 3, 32, 32), precision=precision)

    assert [config.get_flag(trt.BuilderFlag.TF32) for config in configs] == [tf32]


@pytest.mark.parametrize("precision", ["fp16", "int8", "TF32", None])
def test_another_precision_is_refused_listing_the_choices(model_folder, precision):
    onnx_path = write_model(model_folder, detector_model(6, height=32, width=32))

    with pytest.raises(ValueError) as raised:
        build(str(onnx_path), str(model_folder / "m.trt"), (1, 3, 32, 32), precision)

    assert str(raised.value) == (
        f"precision must be one of 'tf32', 'fp32', not {precision!r} (TensorRT 11 takes half precision from the "
        "model's own types: build an FP16 engine from an FP16 model)"
    )
    assert folder_contents(model_folder) == ["m.onnx"]


@pytest.mark.parametrize(
    "shape, max_batch, error",
    [
        pytest.param((1, 3, 32), 16, ValueError, id="three sizes"),
        pytest.param((1, 3, 0, 32), 16, ValueError, id="a zero size"),
        pytest.param((1, 3, 32.0, 32), 16, TypeError, id="a float size"),
        pytest.param((1, 3, 32, 32), 0, ValueError, id="max_batch 0"),
    ],
)
def test_impossible_sizes_are_refused(model_folder, shape, max_batch, error):
    onnx_path = write_model(model_folder, detector_model(6, height=32, width=32))

    with pytest.raises(error):
        build(str(onnx_path), str(model_folder / "m.trt"), shape, max_batch=max_batch)

    assert folder_contents(model_folder) == ["m.onnx"]


def test_a_missing_model_raises_file_not_found(model_folder):
    with pytest.raises(FileNotFoundError):
        build(str(model_folder / "missing.onnx"), str(model_folder / "m.trt"), (1, 3, 32, 32))

    assert folder_contents(model_folder) == []


@pytest.mark.parametrize(
    "content",
    [
        pytest.param(b"", id="empty"),
        pytest.param(b"not an ONNX model", id="garbage"),
    ],
)
def test_a_model_the_parser_refuses_raises_with_every_parser_error(model_folder, content):
    onnx_path = write_model(model_folder, content)

    with pytest.raises(RuntimeError) as raised:
        build(str(onnx_path), str(model_folder / "m.trt"), (1, 3, 32, 32))

    message = str(raised.value)
    assert message.startswith(f"TensorRT cannot parse the ONNX model {onnx_path}: ")
    assert message != f"TensorRT cannot parse the ONNX model {onnx_path}: no error given"
    assert folder_contents(model_folder) == ["m.onnx"]


def test_a_failed_build_raises_with_what_tensorrt_logged_and_leaves_no_file(model_folder, monkeypatch, capsys):
    def failing_build(builder, network, config):
        builder.logger.log(trt.ILogger.ERROR, "out of device memory")
        return None

    monkeypatch.setattr(trt.Builder, "build_serialized_network", failing_build)
    onnx_path = write_model(model_folder, detector_model(6, height=32, width=32))

    with pytest.raises(RuntimeError) as raised:
        build(str(onnx_path), str(model_folder / "m.trt"), (1, 3, 32, 32))

    assert str(raised.value) == (
        f"TensorRT could not build an engine from {onnx_path}: TensorRT logged: [E] out of device memory"
    )
    assert "[TRT] [E] out of device memory" in capsys.readouterr().out
    assert folder_contents(model_folder) == ["m.onnx"]


class InterruptedWrite(Exception):
    pass


def test_a_failed_write_leaves_no_temporary_file_and_keeps_the_old_engine(model_folder, monkeypatch):
    onnx_path = write_model(model_folder, detector_model(6, height=32, width=32))
    (model_folder / "m.trt").write_bytes(b"the engine before")

    def failing_fsync(descriptor):
        raise InterruptedWrite

    monkeypatch.setattr("os.fsync", failing_fsync)
    with pytest.raises(InterruptedWrite):
        build(str(onnx_path), str(model_folder / "m.trt"), (1, 3, 32, 32), rebuild=True)

    assert folder_contents(model_folder) == ["m.onnx", "m.trt"]
    assert (model_folder / "m.trt").read_bytes() == b"the engine before"


def test_builds_in_one_process_run_one_at_a_time(model_folder, monkeypatch):
    running, most = [0], [0]
    lock = threading.Lock()
    build_serialized_network = trt.Builder.build_serialized_network

    def counting_build(builder, network, config):
        with lock:
            running[0] += 1
            most[0] = max(most[0], running[0])
        try:
            threading.Event().wait(0.05)
            return build_serialized_network(builder, network, config)
        finally:
            with lock:
                running[0] -= 1

    monkeypatch.setattr(trt.Builder, "build_serialized_network", counting_build)
    onnx_path = write_model(model_folder, detector_model(6, height=32, width=32))
    errors = []

    def build_one(index):
        try:
            build(str(onnx_path), str(model_folder / f"m{index}.trt"), (1, 3, 32, 32))
        except Exception as error:
            errors.append(error)

    threads = [threading.Thread(target=build_one, args=(index,)) for index in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert errors == []
    assert most[0] == 1
    assert folder_contents(model_folder) == ["m.onnx", "m0.trt", "m1.trt", "m2.trt"]


@pytest.fixture
def build_count(monkeypatch) -> list[int]:
    """Counts the TensorRT builds of this process; each takes a moment, so that callers overlap."""
    count = [0]
    build_serialized_network = trt.Builder.build_serialized_network

    def counting_build(builder, network, config):
        count[0] += 1
        threading.Event().wait(0.2)
        return build_serialized_network(builder, network, config)

    monkeypatch.setattr(trt.Builder, "build_serialized_network", counting_build)
    return count


def test_eight_threads_building_one_engine_build_it_once(model_folder, build_count, capsys):
    onnx_path = write_model(model_folder, detector_model(9, height=64, width=64))
    engine_path = model_folder / "m.trt"
    errors = []

    def build_one():
        try:
            build(str(onnx_path), str(engine_path), (1, 3, 64, 64))
        except Exception as error:
            errors.append(error)

    threads = [threading.Thread(target=build_one) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert errors == []
    assert build_count == [1]
    printed = capsys.readouterr().out
    assert (
        printed.count(
            f"TensorRT engine {engine_path} was written by another build while this one waited: not building it again"
        )
        == 7
    )
    assert printed.count(f"Waiting for another build of the TensorRT engine {engine_path}") == 7
    assert folder_contents(model_folder) == ["m.onnx", "m.trt"]
    assert load(engine_path).num_io_tensors == 10


def test_six_processes_building_one_engine_build_it_once(model_folder):
    onnx_path = write_model(model_folder, detector_model(9, height=64, width=64))
    engine_path = model_folder / "m.trt"
    start = model_folder.parent / "start"
    # Each child waits for the start file, so that all of them ask for the engine at once.
    child = CHILD_PRELUDE + (
        "import os, time, threading\n"
        "import lumigrid, tensorrt as trt\n"
        "build_serialized_network = trt.Builder.build_serialized_network\n"
        "def slow_build(builder, network, config):\n"
        "    time.sleep(0.5)\n"
        "    return build_serialized_network(builder, network, config)\n"
        "trt.Builder.build_serialized_network = slow_build\n"
        f"while not os.path.exists({str(start)!r}):\n"
        "    time.sleep(0.01)\n"
        f"lumigrid.onnx_to_trt_fixed_shape({str(onnx_path)!r}, {str(engine_path)!r}, (1, 3, 64, 64))\n"
    )
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", child],
            cwd=model_folder.parent,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(6)
    ]
    start.touch()
    results = [process.communicate(timeout=120) + (process.returncode,) for process in processes]

    assert [returncode for _, _, returncode in results] == [0] * 6, [stderr for _, stderr, _ in results]
    assert sum(stdout.count("Building a TensorRT engine") for stdout, _, _ in results) == 1
    assert folder_contents(model_folder) == ["m.onnx", "m.trt"]
    assert load(engine_path).num_io_tensors == 10


def test_an_engine_there_once_the_builder_has_its_turn_is_kept_unless_a_rebuild_is_asked_for(
    model_folder, build_count, capsys
):
    onnx_path = write_model(model_folder, detector_model(6, height=32, width=32))
    engine_path = model_folder / "m.trt"
    # As when a caller found no engine and another thread wrote it before this builder began.
    engine_path.write_bytes(b"the engine before")

    build(str(onnx_path), str(engine_path), (1, 3, 32, 32))

    assert build_count == [0]
    assert engine_path.read_bytes() == b"the engine before"
    assert capsys.readouterr().out == (
        f"TensorRT engine {engine_path} was written by another build while this one waited: not building it again\n"
    )

    build(str(onnx_path), str(engine_path), (1, 3, 32, 32), rebuild=True)

    assert build_count == [1]
    assert load(engine_path).num_io_tensors == 7


def read_only_folder(tmp_path, small_disk) -> Path:
    return small_disk("read-only", "ro,size=1m")


def folder_without_write_permission(tmp_path, small_disk) -> Path:
    if os.geteuid() == 0:
        pytest.skip("root writes into any folder")
    folder = tmp_path / "no-write-permission"
    folder.mkdir()
    folder.chmod(0o555)
    return folder


def full_disk(tmp_path, small_disk) -> Path:
    folder = small_disk("full", "size=64k")
    with open(folder / "filler", "wb", buffering=0) as filler, contextlib.suppress(OSError):
        while True:
            filler.write(bytes(4096))
    return folder


@pytest.mark.parametrize(
    "unwritable, error_number",
    [
        pytest.param(read_only_folder, errno.EROFS, id="read-only file system"),
        pytest.param(folder_without_write_permission, errno.EACCES, id="no write permission"),
        pytest.param(full_disk, errno.ENOSPC, id="full disk"),
    ],
)
def test_a_folder_the_engine_cannot_be_written_to_fails_before_the_build_naming_the_engine(
    model_folder, tmp_path, small_disk, build_count, capsys, unwritable, error_number
):
    onnx_path = write_model(model_folder, detector_model(6, height=32, width=32))
    folder = unwritable(tmp_path, small_disk)
    contents = folder_contents(folder)
    engine_path = folder / "m.trt"

    with pytest.raises(OSError) as raised:
        build(str(onnx_path), str(engine_path), (1, 3, 32, 32))

    assert type(raised.value) is type(OSError(error_number, ""))
    assert raised.value.errno == error_number
    assert str(raised.value) == (
        f"[Errno {error_number}] Cannot write the TensorRT engine {engine_path} in the folder "
        f"{folder}: {os.strerror(error_number)}"
    )
    assert build_count == [0]
    assert "Building a TensorRT engine" not in capsys.readouterr().out
    assert folder_contents(folder) == contents


def test_a_file_size_limit_fails_before_the_build_naming_the_engine(model_folder):
    onnx_path = write_model(model_folder, detector_model(6, height=32, width=32))
    engine_path = model_folder / "m.trt"

    findings = run_child(
        f"""
        import resource
        import lumigrid, tensorrt as trt
        builds = []
        trt.Builder.build_serialized_network = lambda *arguments: builds.append(arguments)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
        try:
            lumigrid.onnx_to_trt_fixed_shape({str(onnx_path)!r}, {str(engine_path)!r}, (1, 3, 32, 32))
        except OSError as error:
            report(error=[type(error).__name__, error.errno, str(error)], builds=len(builds))
        """,
        model_folder.parent,
    )

    assert findings == {
        "error": [
            "OSError",
            errno.EFBIG,
            f"[Errno {errno.EFBIG}] Cannot write the TensorRT engine "
            f"{engine_path} in the folder {model_folder}: File too large",
        ],
        "builds": 0,
    }
    assert folder_contents(model_folder) == ["m.onnx"]


def test_files_of_builds_that_died_are_removed_and_a_live_builds_file_kept(model_folder, capsys):
    onnx_path = write_model(model_folder, detector_model(9, height=64, width=64))
    engine_path = model_folder / "m.trt"
    # A build killed while it writes: it dies just before the rename.
    killed = CHILD_PRELUDE + (
        "import os, signal\n"
        "import lumigrid\n"
        "os.replace = lambda *arguments: os.kill(os.getpid(), signal.SIGKILL)\n"
        f"lumigrid.onnx_to_trt_fixed_shape({str(onnx_path)!r}, {str(engine_path)!r}, (1, 3, 64, 64))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", killed], cwd=model_folder.parent, capture_output=True, text=True, check=False
    )
    assert result.returncode == -signal.SIGKILL, result.stderr
    (dead,) = [name for name in folder_contents(model_folder) if name.endswith(".tmp")]
    assert (model_folder / dead).stat().st_size > 0
    # A live build holds a lock on its own file while it writes.
    live = model_folder / f".m.trt.{os.getpid()}.0123abcd.tmp"
    with open(live, "wb") as live_file:
        fcntl.flock(live_file, fcntl.LOCK_EX)

        build(str(onnx_path), str(engine_path), (1, 3, 64, 64))

        assert folder_contents(model_folder) == [live.name, "m.onnx", "m.trt"]
    assert f"Removed {model_folder / dead}, left by a TensorRT engine build that did not finish" in (
        capsys.readouterr().out.splitlines()
    )
    assert load(engine_path).num_io_tensors == 10


def test_lumigrid_imports_without_tensorrt(tmp_path):
    findings = run_child(
        """
        sys.modules["tensorrt"] = None
        import lumigrid
        open("m.onnx", "wb").write(b"a model")
        try:
            lumigrid.onnx_to_trt_fixed_shape("m.onnx", "m.trt", (1, 3, 8, 8))
        except Exception as error:
            report(build=type(error).__name__)
        """,
        tmp_path,
    )

    assert findings == {"build": "ModuleNotFoundError"}
