"""Fixtures of the HTTP API tests: a running server on a fresh output
directory, and a board on loopback UDP."""

import pytest

from live_server import FakeBoard, LiveServer, small_file_system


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


@pytest.fixture
def full_server(tmp_path):
    """Starts a server whose output directory is a small file system of its
    own, first prepared by the caller, then filled up: no room is left for any
    file's data (there is still for directories and empty files). Skipped where
    no tmpfs can be mounted."""
    with small_file_system("8m") as root:
        started = []

        def start(prepare=lambda root: None):
            prepare(str(root))
            try:
                with open(root / "filler", "wb") as f:
                    while True:
                        f.write(b"\0" * 65536)
                        f.flush()
            except OSError:
                pass
            started.append(LiveServer(root, tmp_path / "data-home").start())
            return started[-1]
        yield start
        for live in started:
            assert live.stop() == 0
