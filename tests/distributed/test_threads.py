"""A worker's ONNX Runtime sessions: held to the worker's threads, never spinning, while its models open;
everything else in the process opens its sessions as before."""

from __future__ import annotations

import contextlib
import io

import onnxruntime
import pytest

import tessaro.detection
import tessaro.swap
from models import detector_model, swapper_model
from tessaro.detection import OnnxDetector
from tessaro.distributed._threads import onnx_runtime_threads
from tessaro.swap import OnnxSwapper


def opened():
    with contextlib.redirect_stdout(io.StringIO()):
        return (
            OnnxDetector(model_bytes=detector_model(9), device="cpu"),
            OnnxSwapper(model_bytes=swapper_model(), device="cpu"),
        )


@pytest.mark.parametrize("threads", [1, 3])
def test_the_sessions_opened_in_the_block_take_the_threads_and_do_not_spin(threads):
    with onnx_runtime_threads(threads):
        models = opened()
    after = opened()

    for model in models:
        options = model.session.get_session_options()
        assert options.intra_op_num_threads == threads
        assert options.get_session_config_entry("session.intra_op.allow_spinning") == "0"
    for model in after:
        assert model.session.get_session_options().intra_op_num_threads == 0
    assert tessaro.detection.onnxruntime is onnxruntime and tessaro.swap.onnxruntime is onnxruntime


def test_no_count_leaves_the_sessions_to_onnx_runtime():
    with onnx_runtime_threads(None):
        assert tessaro.detection.onnxruntime is onnxruntime
        (detector, _) = opened()

    assert detector.session.get_session_options().intra_op_num_threads == 0
