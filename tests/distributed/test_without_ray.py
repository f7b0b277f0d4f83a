"""Ray only where the cluster is asked for: tessaro, its face pipeline and `tessaro swap` without --ray never
import it, and the cluster's options say what they need."""

from __future__ import annotations

import pytest

from cluster_testing import model_options
from fresh_interpreter import run_child
from media_files import picture, write_picture


def test_tessaro_and_a_local_swap_never_import_ray(tmp_path, swap_models):
    write_picture(tmp_path / "photo.png", picture(64, 48, [(8, 8, 24)]))

    found = run_child(
        f"""
        import contextlib, io, sys
        import tessaro, tessaro.faces, tessaro.detection, tessaro.swap
        imported_by_the_package = "ray" in sys.modules
        from tessaro.cli import main
        with contextlib.redirect_stdout(io.StringIO()):
            status = main(["swap", "photo.png", "--out", "swapped.png", *{model_options(swap_models, "--device", "cpu")!r}])
        report(status=status, by_the_package=imported_by_the_package, by_the_command="ray" in sys.modules)
    """,
        tmp_path,
    )

    assert found == {"status": 0, "by_the_package": False, "by_the_command": False}
    assert (tmp_path / "swapped.png").is_file()


def test_without_ray_installed_the_command_names_the_extra(tmp_path, swap_models):
    write_picture(tmp_path / "photo.png", picture(64, 48, [(8, 8, 24)]))

    found = run_child(
        f"""
        import contextlib, io, sys
        sys.modules["ray"] = None
        from tessaro.cli import main
        with contextlib.redirect_stderr(io.StringIO()) as err:
            status = main(["swap", "photo.png", "--out", "swapped.png", "--ray",
                           *{model_options(swap_models, "--device", "cpu")!r}])
        report(status=status, err=err.getvalue())
    """,
        tmp_path,
    )

    assert found == {
        "status": 1,
        "err": "tessaro: error: the command needs the package 'ray': pip install 'tessaro[distributed]'\n",
    }


@pytest.mark.parametrize(
    ("options", "line"),
    [
        pytest.param(["--workers", "2"], "--workers only goes with --ray", id="workers alone"),
        pytest.param(["--segment-seconds", "5"], "--segment-seconds only goes with --ray", id="segments alone"),
        pytest.param(
            ["--workers", "2", "--segment-seconds", "5"],
            "--workers and --segment-seconds only go with --ray",
            id="both alone",
        ),
        pytest.param(["--ray", "--workers", "0"], "argument --workers: 0 is not at least 1", id="no workers"),
        pytest.param(
            ["--ray", "--segment-seconds", "0"],
            "argument --segment-seconds: 0 is not a positive number of seconds",
            id="empty segments",
        ),
        pytest.param(
            ["--ray", "--segment-seconds", "nan"],
            "argument --segment-seconds: nan is not a positive number of seconds",
            id="not a number",
        ),
    ],
)
def test_the_cluster_options_are_checked_before_anything_runs(tmp_path, swap_models, run_command, options, line):
    write_picture(tmp_path / "photo.png", picture(64, 48, [(8, 8, 24)]))

    status, out, err = run_command(
        "swap",
        tmp_path / "photo.png",
        "--out",
        tmp_path / "swapped.png",
        *model_options(swap_models, "--device", "cpu"),
        *options,
    )

    assert (status, out) == (2, "")
    assert err == f"tessaro: error: {line} (see tessaro swap --help)\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["photo.png"]


def test_an_address_where_nothing_listens_is_one_line_at_once(tmp_path, swap_models, run_command):
    write_picture(tmp_path / "photo.png", picture(64, 48, [(8, 8, 24)]))

    # The address is tried before Ray is, which would try it for many minutes.
    status, _, err = run_command(
        "swap", tmp_path / "photo.png", "--out", tmp_path / "out.png", "--ray", "127.0.0.1:1",
        *model_options(swap_models, "--device", "cpu"),
    )  # fmt: skip

    assert (status, err) == (
        1,
        "tessaro: error: cannot reach the Ray cluster at 127.0.0.1:1: connection refused at 127.0.0.1:1 within 30 s\n",
    )
