"""A real server in a child process for the HTTP API tests, and a board on
loopback UDP for it to talk to.

The server runs in its own interpreter so that a crash fails the test that
caused it, not the whole run; the test speaks plain HTTP to it."""

import contextlib
import http.client
import json
import os
import pathlib
import resource
import select
import socket
import subprocess
import tempfile
import threading
import urllib.parse

import pytest
from kestrova_testsupport import DEADLINE, PATIENT_START, free_port

PYTHON = "/usr/bin/python3"

# The server is a module-level global, made with the settings in argv[4] (a
# JSON object of keyword arguments); argv[3] "stop" stops it before the
# interpreter exits, "leave" leaves it to the exit, held by a daemon thread
# as well (whose references the interpreter never lets go).
_CHILD = r"""
import json
import sys
import threading
import kestrova_srv
server = kestrova_srv.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2], **json.loads(sys.argv[4]))
server.start()
def hold(server):
    threading.Event().wait()
if sys.argv[3] == "leave":
    threading.Thread(target=hold, args=(server,), daemon=True).start()
print("ready", file=sys.stderr, flush=True)
sys.stdin.read()
if sys.argv[3] == "stop":
    server.stop()
"""


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.headers.get('content-type')!r}, {self.body[:200]!r})"


class LiveServer:
    """`root` is the output directory; `start()` launches the child. With
    `stop_at_end` false, `stop()` lets the child exit with its server running."""

    def __init__(self, root, data_home, env=None, descriptors=None, stop_at_end=True, settings=None, memory=None):
        """`env` adds to the child's environment; `descriptors` sets its
        limit on open files (soft and hard) before it starts, `memory` its
        limit on address space in bytes; `settings` are keyword arguments of
        the child's `Server` (`{"head_timeout": 0.3}`)."""
        self.root = str(root)
        self._settings = json.dumps({**PATIENT_START, **(settings or {})})
        self._end = "stop" if stop_at_end else "leave"
        self.port = free_port()
        self._data_home = str(data_home)
        self._env = dict(env or {})
        self._descriptors = descriptors
        self._memory = memory
        self.console = os.path.join(self._data_home, "console.log")  # the server's console lines
        self._child = None

    def start(self):
        os.makedirs(self._data_home, exist_ok=True)
        env = dict(os.environ, XDG_DATA_HOME=self._data_home)
        env.update(self._env)  # a test may put the log directory elsewhere
        limited = self._descriptors is not None or self._memory is not None
        with open(self.console, "wb") as console:
            self._child = subprocess.Popen([PYTHON, "-c", _CHILD, str(self.port), self.root, self._end, self._settings],
                                           stdin=subprocess.PIPE, stdout=console, stderr=subprocess.PIPE, env=env,
                                           preexec_fn=self._limit if limited else None)
        line = self._child.stderr.readline()
        if line.strip() != b"ready":
            self._child.kill()
            raise RuntimeError(f"server did not start: {line!r} {self._child.stderr.read()!r}")
        return self

    def _limit(self):
        """In the child, before the server starts."""
        if self._descriptors is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (self._descriptors, self._descriptors))
        # AddressSanitizer, when preloaded, reserves far more address space than any cap.
        if self._memory is not None and "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (self._memory, self._memory))

    def console_text(self):
        with open(self.console, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def stop(self):
        """Stops the server; returns the child's exit status."""
        if self._child is None:
            return None
        try:
            self._child.stdin.close()
            return self._child.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self._child.kill()
            self._child.wait()
            raise
        finally:
            self._child = None

    def alive(self):
        return self._child is not None and self._child.poll() is None

    @property
    def pid(self):
        """The child's process id, while it runs (for looking at its memory)."""
        return self._child.pid if self._child is not None else None

    def request(self, method, path, query=None, body=None, headers=None, json_body=None, timeout=DEADLINE):
        """One request on a connection of its own. `query` is a dict or list of
        pairs (URL-encoded here) or an already encoded text."""
        target = path
        if query is not None:
            target += "?" + (query if isinstance(query, str) else urllib.parse.urlencode(query))
        headers = dict(headers or {})
        if json_body is not None:
            body = json.dumps(json_body).encode()
            headers.setdefault("Content-Type", "application/json")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, target, body=body, headers=headers)
            response = conn.getresponse()
            return Reply(response.status, {k.lower(): v for k, v in response.getheaders()}, response.read())
        finally:
            conn.close()

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def put(self, path, **kwargs):
        return self.request("PUT", path, **kwargs)


def receiver_of(server):
    """(address, port) where the server's board link receives: a link opened
    with receiver port 0 gets one that the system chose."""
    reply = server.get("/connection/info")
    assert reply.status == 200, reply
    info = reply.json()["connection_info"]
    return info["receiver_ip"], info["receiver_port"]


class FakeBoard:
    """A board on loopback UDP. It answers every register read (a command
    starting with 0xAD) with an answer that echoes the command's identifier,
    ended by `answer_stop`, and streams whatever events the test gives it, with
    the 16-byte header in front of each datagram. Everything it sends goes into
    one byte stream, so an answer never lands inside an event."""

    def __init__(self, answer_stop=b"\xfa\xce", answer_of=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.answer_stop = answer_stop
        self.answer_of = answer_of or (lambda command: bytes([0xAD, command[1], 0, 0, command[2], command[3]]))
        self.commands = []  # every datagram the board received, in order
        self.receiver = None  # where the server listens (learned from the first command, or set by the test)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return self.sock.getsockname()

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if not ready:
                continue
            data, sender = self.sock.recvfrom(65536)
            with self._lock:
                self.commands.append(data)
                self.receiver = self.receiver or sender
                if len(data) >= 4 and data[0] == 0xAD:
                    self._send_locked(self.answer_of(data) + self.answer_stop)

    def _send_locked(self, payload):
        for at in range(0, len(payload), 1456):
            self.sock.sendto(b"\xee" * 16 + payload[at:at + 1456], self.receiver)

    def stream(self, data, receiver=None):
        """Sends `data` (whole events) into the board's stream."""
        with self._lock:
            if receiver is not None:
                self.receiver = receiver
            self._send_locked(data)

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


def status_kib(pid, field):
    """A memory figure of a process from /proc, in KiB ("VmRSS", "VmHWM")."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for process {pid}")


def reset_peak_rss(pid):
    """From here on VmHWM counts anew (Linux 4.0 and later)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


@contextlib.contextmanager
def more_descriptors(count):
    """Lets this process hold `count` more sockets than it usually may; the
    test is skipped where its hard limit is too low."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < count + 256:
        pytest.skip(f"this process may open only {hard} descriptors")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count + 256), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def free_bytes(path):
    """What an unprivileged writer may still store on the file system of `path`."""
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


@contextlib.contextmanager
def small_file_system(size):
    """A tmpfs of `size` bytes (as mount takes it: 16777216, "8m"); the test is
    skipped where none can be mounted."""
    where = tempfile.mkdtemp(prefix="kestrova-tmpfs-")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", where],
                             capture_output=True).returncode == 0
    try:
        if not mounted:
            pytest.skip("no tmpfs can be mounted here (not root?)")
        yield pathlib.Path(where)
    finally:
        if mounted:
            subprocess.run(["umount", "--lazy", where], check=False)
        os.rmdir(where)
