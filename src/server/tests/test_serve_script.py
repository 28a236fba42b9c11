"""scripts/serve.py, which `make serve` runs: it creates the output folder,
says where it listens, serves, and stops cleanly on Ctrl+C."""

import os
import pathlib
import signal
import socket
import subprocess

from server_child import PYTHON, free_port, request

SCRIPT = pathlib.Path(__file__).resolve().parents[3] / "scripts" / "serve.py"


def test_serves_until_interrupted(tmp_path):
    port = free_port()
    output = tmp_path / "runs" / "data"
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "xdg"))
    process = subprocess.Popen([PYTHON, str(SCRIPT), "--port", str(port), "--output", str(output)],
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
