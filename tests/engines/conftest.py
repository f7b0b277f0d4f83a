"""What the engine tests share: a record of the files the constructors open."""

from __future__ import annotations

import builtins

import pytest


@pytest.fixture
def opened_files(monkeypatch) -> list:
    """Every call of the built-in `open` during the test, as (args, kwargs, file object)."""
    calls = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        file = real_open(*args, **kwargs)
        calls.append((args, kwargs, file))
        return file

    monkeypatch.setattr(builtins, "open", recording_open)
    return calls
