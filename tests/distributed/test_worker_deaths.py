"""Workers on the cluster: a worker killed half-way is started again and its segment swapped again, so the
video still has every frame once and in order; the TensorRT engines are built once for all workers."""

from __future__ import annotations

import os
import signal
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from cluster_testing import WORKERS, model_options
from media_files import picture, video_facts, write_video

pytestmark = pytest.mark.ray

FRAME_RATE = 6
FRAMES = 36
BUILD_LINE = "Building a TensorRT engine from "


def frames() -> list[np.ndarray]:
    return [picture(96, 64, [(2 + 2 * index, 8, 24)]) for index in range(FRAMES)]


def ours(pid: int) -> bool:
    """Whether process `pid` descends from this test process (Ray's raylet starts the workers as its own)."""
    while pid > 1:
        if pid == os.getpid():
            return True
        try:
            pid = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            return False
    return False


def swap_worker_pids(class_name: str) -> list[int]:
    """The processes of this test's cluster that are swap workers of `class_name`, by the title Ray gives them."""
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            title = (entry / "cmdline").read_bytes().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        if title.startswith("ray::") and class_name in title and ours(int(entry.name)):
            pids.append(int(entry.name))
    return pids


class WorkerKiller(threading.Thread):
    """Kills one swap worker once the first segment of the run is written: the others are queued or under way."""

    def __init__(self, segments_beside: Path) -> None:
        super().__init__(daemon=True)
        self.segments_beside = segments_beside
        self.killed: int | None = None
        self.stop = threading.Event()

    def run(self) -> None:
        while not self.stop.wait(0.05):
            if any(self.segments_beside.glob(".*.segments/segment-*")):
                pids = swap_worker_pids("SegmentSwapWorker")
                if pids:
                    os.kill(pids[0], signal.SIGKILL)
                    self.killed = pids[0]
                    return


def test_a_worker_killed_half_way_loses_no_frame(cluster, swap_models, tmp_path, run_command):
    source = write_video(tmp_path / "clip.mp4", frames(), FRAME_RATE, keyframe_interval=3)
    out = tmp_path / "out"
    out.mkdir()
    killer = WorkerKiller(out)
    killer.start()
    try:
        status, stdout, err = run_command(
            "swap",
            source,
            "--out",
            out / "swapped.mp4",
            *model_options(swap_models, "--device", "cpu"),
            "--ray",
            "--workers",
            WORKERS,
            "--segment-seconds",
            "0.5",
        )
    finally:
        killer.stop.set()
        killer.join()

    assert killer.killed is not None, "the run ended before a worker could be killed"
    assert not Path(f"/proc/{killer.killed}").exists()
    assert status == 0, err
    got, expected = video_facts(out / "swapped.mp4"), video_facts(source)
    assert got.frames == FRAMES and got.timestamps == expected.timestamps
    # Each frame's face sits where the source frame has it: the tint swapper recolours it in place.
    for index, (swapped, original) in enumerate(zip(got.pictures, expected.pictures, strict=True)):
        assert np.abs(swapped[:, :, 1:].astype(int) - original[:, :, 1:]).mean() < 3, f"frame {index}"
    assert f"{FRAMES} frames" in stdout
    assert sorted(path.name for path in out.iterdir()) == ["swapped.mp4"]


def engine_builds(session_logs: Path, engine_folder: Path) -> dict[str, int]:
    """The builds of engines in `engine_folder` that the cluster's processes announced, counted by what the
    process was running at the time: Ray marks a worker's log with each task or actor it takes on."""
    builds: dict[str, int] = {}
    for log in session_logs.glob("worker-*.out"):
        running = "?"
        for line in log.read_text(errors="replace").splitlines():
            if line.startswith((":task_name:", ":actor_name:")):
                running = line
            elif line.startswith(f"{BUILD_LINE}{engine_folder}"):
                builds[running] = builds.get(running, 0) + 1
    return builds


def test_two_workers_load_the_engines_built_once_before_them(cluster, cluster_logs, swap_models, tmp_path, run_command):
    source = write_video(tmp_path / "clip.mp4", frames()[:12], FRAME_RATE, keyframe_interval=3)
    engines = tmp_path / "engines"

    status, _, err = run_command(
        "swap",
        source,
        "--out",
        tmp_path / "swapped.mp4",
        *model_options(swap_models, "--backend", "trt", "--device", "cuda:0", "--engine-dir", engines),
        "--ray",
        "--workers",
        WORKERS,
        "--segment-seconds",
        "0.5",
    )

    assert status == 0, err
    assert len(list(engines.glob("*/*.trt"))) == 2
    deadline = time.monotonic() + 10
    while sum(engine_builds(cluster_logs, engines).values()) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    builds = engine_builds(cluster_logs, engines)
    # One build of each model's engine, and none by a swap worker.
    assert sum(builds.values()) == 2, builds
    assert not [running for running in builds if "SegmentSwapWorker" in running], builds
