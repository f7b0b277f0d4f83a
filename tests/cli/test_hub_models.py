"""Models named on the Hugging Face hub (hf:OWNER/REPO/PATH[@REVISION]): downloaded into the hub's cache, read from
there offline, and each way of not getting one told in one line. The hub here is the test machines' cache of
public models, which holds no face model: a sentence encoder stands in, refused for what it is."""

from __future__ import annotations

import subprocess

import pytest

from fresh_interpreter import run_child
from repository import TESTDATA

# A public ONNX model that the test machines' hub cache holds.
HUB_MODEL = "hf:Xenova/all-MiniLM-L6-v2/onnx/model_quantized.onnx"
NOT_A_DETECTOR = (
    "it takes 3 inputs ((batch_size, sequence_length), (batch_size, sequence_length), (batch_size, "
    "sequence_length)), where a face detector takes one batch of images (1, 3, height, width)"
)


@pytest.fixture(scope="module")
def hub_cache(tmp_path_factory):
    """The hub's cache for this module's commands, apart from the user's own."""
    return tmp_path_factory.mktemp("hub-cache")


@pytest.fixture
def detect(run_process, tessaro_script, command_environment, hub_cache, tmp_path):
    """`tessaro detect` on a portrait with the --detector given, as a process, with the hub's cache of the module
    and the environment variables given."""

    def run(detector: str, **environment: str) -> subprocess.CompletedProcess:
        command_environment.update(HF_HUB_CACHE=str(hub_cache), **environment)
        photo = TESTDATA / "portrait_newton.png"
        return run_process(
            tessaro_script, "detect", photo, "--out", tmp_path, "--device", "cpu", "--detector", detector
        )

    return run


def test_a_hub_model_is_downloaded_into_the_hubs_cache_then_read_from_it_offline(detect, hub_cache):
    online = detect(HUB_MODEL)
    offline = detect(HUB_MODEL, HF_HUB_OFFLINE="1")

    for result in (online, offline):
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == f"tessaro: error: cannot use {HUB_MODEL} as the face detector: {NOT_A_DETECTOR}\n"
    assert list(hub_cache.rglob("model_quantized.onnx"))


@pytest.mark.parametrize(
    "detector, environment, message",
    [
        pytest.param(
            "hf:Xenova/all-MiniLM-L6-v2/onnx/no-such-model.onnx",
            {},
            "cannot download hf:Xenova/all-MiniLM-L6-v2/onnx/no-such-model.onnx: not found (404): "
            "Xenova/all-MiniLM-L6-v2 or its file onnx/no-such-model.onnx at main",
            id="no such file",
        ),
        pytest.param(
            f"{HUB_MODEL}@no-such-revision",
            {},
            f"cannot download {HUB_MODEL}@no-such-revision: not found (404): Xenova/all-MiniLM-L6-v2 or its file "
            "onnx/model_quantized.onnx at no-such-revision",
            id="no such revision",
        ),
        pytest.param(
            # The test machines' hub answers 403 for a repository it does not hold.
            "hf:tessaro-tests/no-such-repository/model.onnx",
            {},
            "cannot download hf:tessaro-tests/no-such-repository/model.onnx: no access (403) to "
            "tessaro-tests/no-such-repository: it is private or gated (log in: hf auth login)",
            id="no access",
        ),
        pytest.param(
            "hf:Xenova/all-MiniLM-L6-v2",
            {},
            "hf:Xenova/all-MiniLM-L6-v2 is not a model on the hub: name one as hf:OWNER/REPO/PATH[@REVISION]",
            id="no file named",
        ),
        pytest.param(
            "hf:Xenova/all-MiniLM-L6-v2/onnx/model.onnx",
            {"HF_HUB_OFFLINE": "1"},
            "cannot download hf:Xenova/all-MiniLM-L6-v2/onnx/model.onnx: it is not in the cache, and "
            "HF_HUB_OFFLINE is set",
            id="offline, not in the cache",
        ),
        pytest.param(
            "hf:Xenova/all-MiniLM-L6-v2/onnx/model.onnx",
            # Nothing listens there: huggingface_hub tries for some 20 s, then gives up.
            {"HF_ENDPOINT": "http://127.0.0.1:1"},
            "cannot download hf:Xenova/all-MiniLM-L6-v2/onnx/model.onnx: the hub cannot be reached, and the file "
            "is not in the cache: connect to the network once",
            id="no network",
        ),
    ],
)
def test_a_hub_model_that_cannot_be_had_is_one_line(detect, detector, environment, message):
    result = detect(detector, **environment)

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"tessaro: error: {message} (the face detector)\n"


def test_a_model_of_ones_own_downloads_nothing(tmp_path, face_models):
    found = run_child(
        f"""
        import contextlib, io, sys
        from tessaro.cli import main
        with contextlib.redirect_stdout(io.StringIO()):
            status = main(["detect", {str(TESTDATA / "portrait_newton.png")!r}, "--out", "out", "--device", "cpu",
                           "--detector", {str(face_models.detector)!r}])
        report(status=status, hub="huggingface_hub" in sys.modules)
        """,
        tmp_path,
    )

    assert found == {"status": 0, "hub": False}
