"""scripts/serve.py, which `make serve` runs: it creates the output folder,
says where it listens, serves, and stops cleanly on Ctrl+C and on SIGTERM."""

import os
import pathlib
import signal
import socket
import subprocess
import sys

import pytest

from kestrova_testsupport import free_port, with_default_interrupt
from server_child import PYTHON, request

REPO = pathlib.Path(__file__).resolve().parents[3]
SCRIPT = REPO / "scripts" / "serve.py"
sys.path.insert(0, str(REPO / "src" / "web_api" / "tests"))
from live_server import FakeBoard, LiveServer  # noqa: E402
from test_whole_road import (  # noqa: E402
    assert_finalised_with, connect, new_output, set_data_format, stop_while_streaming)


def test_serves_until_interrupted(tmp_path):
    port = free_port()
    output = tmp_path / "runs" / "data"
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "xdg"))
    process = subprocess.Popen(with_default_interrupt([PYTHON, SCRIPT, "--port", port, "--output", output]),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    try:
        seen = []
        for line in process.stdout:
            seen.append(line)
            if line.startswith("Listening on"):
                break
        assert seen and seen[-1].startswith(f"Listening on http://127.0.0.1:{port}/"), "".join(seen)
        assert str(output) in seen[-1]
        assert output.is_dir()
        assert request(port, "GET", "/")[0] == 200

        process.send_signal(signal.SIGINT)
        rest, errors = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, errors
    assert "Interrupted. Cleaning up..." in rest
    assert rest.rstrip().endswith("Stopped.")


def test_refuses_an_address_in_use(tmp_path):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        done = subprocess.run([PYTHON, str(SCRIPT), "--port", str(port), "--output", str(tmp_path / "data")],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, XDG_DATA_HOME=str(tmp_path / "xdg")))
    assert done.returncode == 1
    assert "Address already in use" in done.stderr


class ServeScript(LiveServer):
    """The script in a child process, spoken to over HTTP as a LiveServer is."""

    def start(self):
        env = dict(os.environ, XDG_DATA_HOME=self._data_home)
        self._child = subprocess.Popen(with_default_interrupt([PYTHON, SCRIPT, "--port", self.port, "--output", self.root]),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        seen = []
        for line in self._child.stdout:  # the server's log lines come first
            seen.append(line)
            if line.startswith("Listening on"):
                return self
        self._child.kill()
        raise RuntimeError(f"serve did not start: {''.join(seen)} {self._child.communicate()!r}")

    def stop_with(self, stop_signal):
        """Sends the signal; the exit status and what the script printed after it started."""
        self._child.send_signal(stop_signal)
        try:
            rest, errors = self._child.communicate(timeout=60)
        finally:
            if self._child.poll() is None:
                self._child.kill()
                self._child.wait()
        return self._child.returncode, rest + errors


# A service manager or a container stops the script with SIGTERM, a person
# with Ctrl+C: either way the server stops as stop() does, socket, packager and
# writer draining in order, so that the events still on their way are stored
# and the chunk is finalised.
@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stop_signal_stores_the_events_on_their_way(tmp_path, stop_signal):
    board = FakeBoard()
    serving = ServeScript(tmp_path / "data", tmp_path / "xdg").start()
    try:
        receiver = connect(serving, board)
        set_data_format(serving)
        new_output(serving, "kept")
        (status, output), events, filler = stop_while_streaming(serving, board, receiver,
                                                                lambda: serving.stop_with(stop_signal))
    finally:
        if serving.alive():
            serving.stop_with(signal.SIGKILL)
        board.close()
    assert status == 0, output
    assert output.rstrip().endswith("Stopped."), output
    assert_finalised_with(serving.root, events, filler)
