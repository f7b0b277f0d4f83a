"""Identity latents: from a vector or a .npy file, and from faces through a generated ONNX identity encoder."""

from __future__ import annotations

import re

import cupy as cp
import numpy as np
import onnxruntime
import pytest

from models import identity_encoder_model
from tessaro.faces import LATENT_SIZE, IdentityEncoder, align_faces, find_faces, load_latent, read_latent


def random_crops(count: int, size: int = 128, seed: int = 0) -> list[cp.ndarray]:
    """Crops of smooth random colour: any two ways of resizing them agree closely."""
    from PIL import Image

    rng = np.random.default_rng(seed)
    return [
        cp.asarray(
            np.asarray(
                Image.fromarray(rng.integers(0, 256, (6, 6, 3), dtype=np.uint8)).resize(
                    (size, size), Image.Resampling.BICUBIC
                )
            )
        )
        for _ in range(count)
    ]


def expected_latents(model: bytes, crops: list[cp.ndarray], size: int) -> np.ndarray:
    """What the model gives for the crops when fed by hand: RGB, resized, (pixel / 255 - 0.5) / 0.5; then
    each row scaled to unit length."""
    from PIL import Image

    batch = np.stack(
        [
            np.asarray(Image.fromarray(cp.asnumpy(crop)[..., ::-1]).resize((size, size), Image.Resampling.BILINEAR))
            for crop in crops
        ]
    ).astype(np.float32)
    batch = ((batch / 255 - 0.5) / 0.5).transpose(0, 3, 1, 2)
    session = onnxruntime.InferenceSession(model, providers=["CPUExecutionProvider"])
    (vectors,) = session.run(None, {"input": batch})
    return vectors / np.linalg.norm(vectors, axis=1, keepdims=True)


def write_npz(path, values: np.ndarray) -> None:
    """An .npz archive of ``values`` at ``path``, which NumPy would otherwise give the .npz suffix."""
    with path.open("wb") as file:
        np.savez(file, latent=values)


@pytest.fixture
def encoder_file(tmp_path):
    def write(**options) -> str:
        path = tmp_path / "encoder.onnx"
        path.write_bytes(identity_encoder_model(**options))
        return str(path)

    return write


class TestIdentityEncoder:
    @pytest.mark.parametrize(
        "crop_size",
        [
            pytest.param(128, id="resized to the model's size"),
            pytest.param(112, id="the model's size"),
        ],
    )
    def test_the_latents_are_the_models_output_at_unit_length(self, encoder_file, crop_size):
        crops = random_crops(3, crop_size)
        encoder = IdentityEncoder(encoder_file(size=112), device="cpu")

        latents = encoder.encode(crops)

        assert isinstance(latents, cp.ndarray) and latents.shape == (3, LATENT_SIZE) and latents.dtype == cp.float32
        np.testing.assert_allclose(
            cp.asnumpy(latents), expected_latents(identity_encoder_model(size=112), crops, 112), atol=2e-3
        )
        np.testing.assert_allclose(np.linalg.norm(cp.asnumpy(latents), axis=1), 1.0, rtol=1e-5)

    def test_a_model_that_takes_one_face_a_run_encodes_several(self, encoder_file):
        crops = random_crops(3, 112)
        one_at_a_time = IdentityEncoder(encoder_file(size=112, faces=1), device="cpu").encode(crops)
        np.testing.assert_allclose(
            cp.asnumpy(one_at_a_time), expected_latents(identity_encoder_model(size=112), crops, 112), atol=2e-3
        )

    def test_the_latent_of_a_photograph_is_that_of_its_face(self, encoder_file, onnx_detector, photos):
        encoder = IdentityEncoder(encoder_file(), device="cpu")

        latent = encoder.latent_from_image(onnx_detector, photos["newton"])

        # Cut out at the model's own size, 112.
        (face,) = find_faces(onnx_detector, photos["newton"])
        aligned = align_faces(photos["newton"], [face], 112)
        assert latent.shape == (LATENT_SIZE,)
        np.testing.assert_allclose(cp.asnumpy(latent), cp.asnumpy(encoder.encode(aligned))[0])

    def test_a_photograph_without_a_face_has_no_latent(self, encoder_file, onnx_detector):
        encoder = IdentityEncoder(encoder_file(), device="cpu")
        with pytest.raises(ValueError, match=r"^no face found in the image at threshold 0.5$"):
            encoder.latent_from_image(onnx_detector, cp.zeros((200, 200, 3), cp.uint8))

    def test_a_vector_of_zeros_cannot_be_made_unit_length(self, encoder_file):
        encoder = IdentityEncoder(encoder_file(weight_scale=0.0), device="cpu")
        with pytest.raises(ValueError, match=r"gave face 0 a vector of zeros"):
            encoder.encode(random_crops(2))

    def test_no_faces_give_no_latents(self, encoder_file):
        assert IdentityEncoder(encoder_file(), device="cpu").encode([]).shape == (0, LATENT_SIZE)

    def test_the_cuda_device_asks_for_the_cuda_provider(self, encoder_file):
        # This machine's ONNX Runtime may have no CUDA provider: it says so, and runs on the CPU.
        encoder = IdentityEncoder(encoder_file(), device="cuda:1")
        assert encoder.device_id == "1"
        assert encoder.encode(random_crops(1)).shape == (1, LATENT_SIZE)

    def test_a_model_of_another_latent_size_is_refused(self, tmp_path):
        from models import model_with_outputs

        path = tmp_path / "other.onnx"
        path.write_bytes(model_with_outputs(1, input_shape=(1, 3, 16, 16)))
        with pytest.raises(ValueError, match=r"gives 768 values per face; a latent has 512"):
            IdentityEncoder(str(path), device="cpu").encode(random_crops(1, 16))


NOT_NPY = r"latent.npy is not a NumPy .npy file of 512 values"


class TestLoadLatent:
    @pytest.mark.parametrize(
        "shape",
        [
            pytest.param((512,), id="vector"),
            pytest.param((1, 512), id="one row"),
            pytest.param((512, 1), id="one column"),
            pytest.param((1, 1, 512), id="more axes of one"),
        ],
    )
    @pytest.mark.parametrize(
        "on_device",
        [
            pytest.param(False, id="host"),
            pytest.param(True, id="device"),
        ],
    )
    def test_512_values_along_one_axis_are_a_latent(self, shape, on_device):
        values = np.random.default_rng(1).standard_normal(shape)
        latent = load_latent(cp.asarray(values) if on_device else values)
        assert isinstance(latent, cp.ndarray) and latent.shape == (LATENT_SIZE,) and latent.dtype == cp.float32
        np.testing.assert_allclose(cp.asnumpy(latent), values.reshape(-1).astype(np.float32))

    def test_a_npy_file_holds_a_latent_read_to_the_device_or_the_host(self, tmp_path):
        values = np.random.default_rng(2).standard_normal((1, 512))
        np.save(tmp_path / "identity.npy", values)
        expected = values.reshape(-1).astype(np.float32)
        np.testing.assert_array_equal(cp.asnumpy(load_latent(tmp_path / "identity.npy")), expected)
        np.testing.assert_array_equal(cp.asnumpy(load_latent(str(tmp_path / "identity.npy"))), expected)
        host = read_latent(tmp_path / "identity.npy")
        assert type(host) is np.ndarray and host.dtype == np.float32
        np.testing.assert_array_equal(host, expected)

    @pytest.mark.parametrize(
        "values, error, message",
        [
            pytest.param(np.zeros(500), ValueError, r"has shape \(500,\): a latent is 512 values", id="500 values"),
            pytest.param(np.zeros((2, 512)), ValueError, r"has shape \(2, 512\)", id="two rows"),
            pytest.param(np.zeros((2, 256)), ValueError, r"has shape \(2, 256\)", id="512 values in two rows"),
            pytest.param(
                np.full(512, np.nan), ValueError, r"holds values that are not finite \(NaN or infinity\)", id="NaN"
            ),
            pytest.param(np.array(["x"] * 512), TypeError, r"holds values of type <U1, not 512 numbers", id="text"),
        ],
    )
    def test_anything_else_is_refused_alike_from_a_file_an_array_and_the_device(self, tmp_path, values, error, message):
        path = tmp_path / "latent.npy"
        np.save(path, values)
        for read in (load_latent, read_latent):
            with pytest.raises(error, match=re.escape(f"the latent in {path} ") + message):
                read(path)
            with pytest.raises(error, match="^the latent " + message):
                read(values)
        if values.dtype.kind in "fiu":
            with pytest.raises(error, match="^the latent " + message):
                load_latent(cp.asarray(values))

    @pytest.mark.parametrize(
        "write, error, message",
        [
            pytest.param(lambda path: write_npz(path, np.zeros(512)), ValueError, NOT_NPY, id="several arrays"),
            pytest.param(
                lambda path: np.save(path, np.array([{}] * 512, dtype=object)), ValueError, NOT_NPY, id="objects"
            ),
            pytest.param(lambda path: path.write_bytes(b"\x93NUMPY\x01\x00"), ValueError, NOT_NPY, id="cut short"),
            pytest.param(lambda path: path.write_text("not an array"), ValueError, NOT_NPY, id="text"),
            pytest.param(lambda path: None, FileNotFoundError, r"No such file", id="missing"),
        ],
    )
    def test_a_file_that_holds_no_latent_is_refused(self, tmp_path, write, error, message):
        path = tmp_path / "latent.npy"
        write(path)
        with pytest.raises(error, match=message):
            load_latent(path)
