"""Fixtures of the HTTP API tests: a running server on a fresh output
directory, and a board on loopback UDP."""

import pytest

from live_server import FakeBoard, LiveServer


@pytest.fixture
def server(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    live = LiveServer(root, tmp_path / "data-home").start()
    yield live
    status = live.stop()
    assert status == 0, f"server child exited with {status}"


@pytest.fixture
def board():
    fake = FakeBoard()
    yield fake
    fake.close()
