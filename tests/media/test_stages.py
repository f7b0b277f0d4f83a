"""Drawing, working and finishing overlap, in order, a bounded way ahead; an error in any stage ends all three."""

from __future__ import annotations

import threading
import time

import pytest

from tessaro.media.stages import DEPTH, run_in_stages


def live_stage_threads() -> list[str]:
    return [thread.name for thread in threading.enumerate() if thread.name.startswith("tessaro-stage")]


def test_every_item_is_finished_once_and_in_order():
    finished = []

    run_in_stages(range(50), lambda item: item * 2, finished.append)

    assert finished == [item * 2 for item in range(50)]
    assert live_stage_threads() == []


def test_the_stages_run_at_once_and_drawing_stays_a_bounded_way_ahead():
    drawn, worked = [], []
    both_busy = threading.Event()

    def items():
        for item in range(20):
            drawn.append(item)
            yield item

    def work(item):
        # While the first item is worked on, the next ones are drawn meanwhile, but not all of them.
        if item == 0:
            deadline = time.monotonic() + 5
            while len(drawn) < 2 and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.2)
            both_busy.set()
            assert len(drawn) <= 2 * DEPTH + 2
        worked.append(item)
        return item

    run_in_stages(items(), work, lambda result: None)

    assert both_busy.is_set() and len(drawn) == 20 and worked == list(range(20))


class Broken(Exception):
    pass


def failing_items():
    yield 1
    raise Broken("cannot decode")


def fail(_):
    raise Broken("failed")


@pytest.mark.parametrize(
    "items, work, finish",
    [
        pytest.param(failing_items, lambda item: item, lambda result: None, id="drawing"),
        pytest.param(lambda: iter(range(1000)), fail, lambda result: None, id="working"),
        pytest.param(lambda: iter(range(1000)), lambda item: item, fail, id="finishing"),
    ],
)
def test_an_error_in_any_stage_is_raised_and_ends_the_others(items, work, finish):
    with pytest.raises(Broken):
        run_in_stages(items(), work, finish)

    assert live_stage_threads() == []


def test_an_interrupt_while_working_stops_the_threads_and_is_raised():
    closed = threading.Event()

    def endless():
        try:
            item = 0
            while True:
                yield item
                item += 1
        finally:
            closed.set()

    def work(item):
        if item == 3:
            raise KeyboardInterrupt
        return item

    with pytest.raises(KeyboardInterrupt):
        run_in_stages(endless(), work, lambda result: None)

    # The generator is closed (its clean-up ran) and no stage is left running.
    assert closed.is_set() and live_stage_threads() == []
