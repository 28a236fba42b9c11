"""The Python class `Server` against real servers on loopback ports, each in a
child interpreter of its own."""

import errno
import gc
import inspect
import os
import resource
import signal
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import kestrova_srv
from kestrova_srv import Server
from kestrova_testsupport import PATIENT_START, eventually, free_port
from server_child import in_child, refused, request, stdout_into

PROBE = "/the/route/does/not/matter"


def test_module_surface():
    assert kestrova_srv.__doc__ == "Add bindings for kestrova_srv"
    assert kestrova_srv.__version__ == "0.2.8"
    assert sorted(n for n in vars(kestrova_srv) if not n.startswith("__")) == ["Server"]
    assert repr(Server) == "<class 'Server'>"
    assert Server.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (Server,), {})

    assert str(inspect.signature(Server)) == (
        "(addr, output, *, head_timeout=30.0, idle_timeout=60.0, progress_timeout=60.0, rate_window=10.0, "
        "min_transfer_bytes=1024, descriptor_reserve=128, body_buffer_bytes=268435456, free_space_bytes=1073741824, "
        "free_space_percent=5, "
        "_settle_time=1.0, _event_reads_on_pool=False, _d3xx_open_limit=0.8, _start_limit=1.0, _linger_limit=30.0)")
    for setting in ("head_timeout", "idle_timeout", "progress_timeout", "rate_window", "min_transfer_bytes",
                    "descriptor_reserve", "body_buffer_bytes", "free_space_bytes", "free_space_percent"):
        assert f"\n    {setting}: " in Server.__init__.__doc__
    firsts = {
        "start": "Start the server",
        "stop": "Stop the server",
        "is_running": "Check if the server is running.",
    }
    for name, first in firsts.items():
        method = getattr(Server, name)
        assert method.__text_signature__ == "($self)"
        assert method.__doc__.splitlines()[0] == first
    assert "OSError" in Server.start.__doc__ and "TimeoutError" in Server.start.__doc__
    assert Server.is_running.__doc__.splitlines()[-1] == "This function is infalliable."
    assert Server.address.__doc__.splitlines() == ["Get the address of the server.", "", "This function is infalliable."]
    assert Server.output_directory.__doc__.splitlines()[0] == "Get the output directory of the server."
    assert "ValueError" in Server.output_directory.__doc__


@in_child
def test_constructor(tmp_path):
    accepted = [
        ((("127.0.0.1", 8000), "out"), (("127.0.0.1", 8000), "out")),
        ((("[::1]", 8000), "out"), (("::1", 8000), "out")),
        ((("0.0.0.0", 0), str(tmp_path)), (("0.0.0.0", 0), str(tmp_path))),
        ((("127.0.0.1", 65535), tmp_path / "missing"), (("127.0.0.1", 65535), str(tmp_path / "missing"))),
    ]
    for (addr, output), (address, directory) in accepted:
        server = Server(addr, output)
        assert server.address == address
        assert server.output_directory == directory
        assert not server.is_running()
    assert Server(output="o", addr=("127.0.0.1", 1)).address == ("127.0.0.1", 1)

    refused_args = [
        ((("::1", 8000), "o"), ValueError),
        ((("localhost", 8000), "o"), ValueError),
        ((("", 8000), "o"), ValueError),
        ((("127.0.0.1:80", 8000), "o"), ValueError),
        ((("127.0.0.1", 65536), "o"), OverflowError),
        ((("127.0.0.1", -1), "o"), OverflowError),
        ((("127.0.0.1", "80"), "o"), TypeError),
        ((("127.0.0.1", 80.0), "o"), TypeError),
        (((b"127.0.0.1", 80), "o"), TypeError),
        ((["127.0.0.1", 80], "o"), TypeError),
        ((("127.0.0.1",), "o"), TypeError),
        ((("127.0.0.1", 80), b"o"), TypeError),
        ((("127.0.0.1", 80), None), TypeError),
        ((("127.0.0.1", 80), "o\0x"), ValueError),
    ]
    for args, error in refused_args:
        with pytest.raises(error):
            Server(*args)
    with pytest.raises(TypeError):
        Server(("127.0.0.1", 80))

    with pytest.raises(ValueError, match="^path is not valid utf-8$"):
        Server(("127.0.0.1", 80), os.fsdecode(b"\xff")).output_directory

    server = Server(("127.0.0.1", 80), "o")
    with pytest.raises(TypeError, match="already initialised"):
        server.__init__(("127.0.0.1", 81), "p")
    assert server.address == ("127.0.0.1", 80)
    bare = Server.__new__(Server)
    with pytest.raises(TypeError, match="was not called"):
        bare.start()


@in_child
def test_settings_are_checked_when_given(tmp_path):
    accepted = [
        {"head_timeout": 0.001, "idle_timeout": 86400, "progress_timeout": 2.5},
        {"descriptor_reserve": 32},
        {"rate_window": 0.5, "min_transfer_bytes": 0},
        {"min_transfer_bytes": 1 << 30},
        {"descriptor_reserve": 1 << 20},
        {"body_buffer_bytes": 1 << 20},
        {"body_buffer_bytes": 10**15},
        {"_settle_time": 0, "_event_reads_on_pool": True, "_d3xx_open_limit": 0.3, "_start_limit": 0.001,
         "_linger_limit": 0.001},
    ]
    for settings in accepted:
        Server(("127.0.0.1", 80), "o", **settings)

    refused_settings = [
        ({"head_timeout": 0}, ValueError, "^head_timeout must lie between 0.001 and 86400 seconds, not 0$"),
        ({"idle_timeout": 2**63 - 1}, ValueError, "^idle_timeout must lie between .* not 9.22337203685478e"),
        ({"progress_timeout": -1.0}, ValueError, "^progress_timeout must lie between"),
        ({"head_timeout": float("nan")}, ValueError, "not nan$"),
        ({"head_timeout": float("inf")}, ValueError, "not inf$"),
        ({"rate_window": 0}, ValueError, "^rate_window must lie between 0.001 and 86400 seconds, not 0$"),
        ({"min_transfer_bytes": -1}, ValueError, "^min_transfer_bytes must lie between 0 and 1073741824, not -1$"),
        ({"min_transfer_bytes": (1 << 30) + 1}, ValueError, "^min_transfer_bytes must lie between"),
        ({"descriptor_reserve": 31}, ValueError, "^descriptor_reserve must lie between 32 and 1048576, not 31$"),
        ({"descriptor_reserve": 2**80}, ValueError, "^descriptor_reserve must lie between"),
        ({"descriptor_reserve": -(2**80)}, ValueError, "^descriptor_reserve must lie between"),
        ({"body_buffer_bytes": (1 << 20) - 1}, ValueError,
         "^body_buffer_bytes must lie between 1048576 and 1e\\+15, not 1048575$"),
        ({"head_timeout": "30s"}, TypeError, "^argument 'head_timeout': expected a number of seconds, got 'str'$"),
        ({"head_timeout": True}, TypeError, "expected a number of seconds, got 'bool'"),
        ({"descriptor_reserve": 128.0}, TypeError, "^argument 'descriptor_reserve': expected an int, got 'float'$"),
        ({"_event_reads_on_pool": 1}, TypeError, "expected a bool, got 'int'"),
        ({"head_limit": 1}, TypeError, "unexpected keyword argument 'head_limit'"),
    ]
    for settings, error, message in refused_settings:
        with pytest.raises(error, match=message):
            Server(("127.0.0.1", 80), "o", **settings)
    with pytest.raises(TypeError):
        Server(("127.0.0.1", 80), "o", 30.0)


@in_child
def test_a_reserve_that_leaves_clients_too_few_descriptors_refuses_to_start(tmp_path):
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    port = free_port()
    for reserve in (256, 1000, 256 - 8):
        server = Server(("127.0.0.1", port), str(tmp_path), descriptor_reserve=reserve)
        with pytest.raises(ValueError, match=f"^descriptor_reserve: a reserve of {reserve} leaves .* of this "
                                             "process's 256 descriptors for clients"):
            server.start()
        assert not server.is_running()
        assert refused(port)
    server = Server(("127.0.0.1", port), str(tmp_path), descriptor_reserve=128, **PATIENT_START)
    server.start()
    assert request(port, "GET", PROBE)[0] == 404
    server.stop()


@in_child
def test_start_stop_restart_on_the_same_port(tmp_path):
    port = free_port()
    server = Server(("127.0.0.1", port), str(tmp_path), **PATIENT_START)
    assert not server.is_running()
    assert server.stop() is None  # never started: nothing is sent
    for _ in range(3):
        assert server.start() is None
        assert server.is_running()
        status, _, body = request(port, "GET", PROBE)
        assert (status, body) == (404, b"")
        # Started again while running: its own listener holds the address. The
        # running service is kept, and the next stop still ends it.
        with pytest.raises(OSError) as raised:
            server.start()
        assert raised.value.errno == errno.EADDRINUSE
        assert server.is_running()
        server.stop()
        assert not server.is_running()
        assert refused(port)
    server.stop()


@in_child
def test_two_servers_in_one_process(tmp_path):
    ports = [free_port(), free_port()]
    servers = [Server(("127.0.0.1", port), str(tmp_path), **PATIENT_START) for port in ports]
    for server in servers:
        server.start()  # the second finds logging installed already
    for port in ports:
        assert request(port, "GET", PROBE)[0] == 404
    servers[0].stop()
    assert refused(ports[0])
    assert request(ports[1], "GET", PROBE)[0] == 404
    servers[1].stop()


@in_child
def test_unrouted_paths_and_methods(tmp_path):
    port = free_port()
    server = Server(("127.0.0.1", port), str(tmp_path), **PATIENT_START)
    server.start()
    cases = [
        ("GET", PROBE, 404),
        ("GET", "/acq/show_all", 404),
        ("GET", "/acq/misc_data", 404),
        ("PUT", "/", 405),
        ("DELETE", "/index.html", 405),
        ("GET", "/", 200),
        ("GET", "/openapi.json", 200),
    ]
    for method, path, status in cases:
        got, headers, body = request(port, method, path)
        assert got == status, (method, path)
        if status in (404, 405):
            assert body == b""
        if status == 405:
            assert "GET" in headers["allow"]
    server.stop()


class CountingHandler(BaseHTTPRequestHandler):
    requests = []

    def log_message(self, *args):
        pass

    def answer(self):
        type(self).requests.append((self.command, self.path))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_PUT = answer


# The address cannot be bound: the system's reason at once, and nothing (least
# of all a shut-down request) is sent to whoever holds it.
@in_child
def test_port_held_by_another_http_server(tmp_path):
    holder = ThreadingHTTPServer(("127.0.0.1", 0), CountingHandler)
    threading.Thread(target=holder.serve_forever, daemon=True).start()
    port = holder.server_address[1]
    server = Server(("127.0.0.1", port), str(tmp_path))
    with pytest.raises(OSError) as raised:
        server.start()
    assert raised.value.errno == errno.EADDRINUSE
    assert raised.value.strerror == os.strerror(errno.EADDRINUSE)
    assert not server.is_running()
    server.stop()
    assert CountingHandler.requests == []
    assert request(port, "GET", "/")[0] == 200
    holder.shutdown()


@in_child
def test_port_held_by_a_silent_listener(tmp_path):
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        server = Server(("127.0.0.1", silent.getsockname()[1]), str(tmp_path))
        with pytest.raises(OSError) as raised:
            server.start()
        assert raised.value.errno == errno.EADDRINUSE


@in_child
def test_address_that_is_not_local(tmp_path):
    server = Server(("192.0.2.1", free_port()), str(tmp_path))
    with pytest.raises(OSError) as raised:
        server.start()
    assert raised.value.errno == errno.EADDRNOTAVAIL
    assert raised.value.strerror == os.strerror(errno.EADDRNOTAVAIL)


# Port 0 listens on a free port, but the probe asks port 0.
@in_child
def test_port_zero_is_unresponsive(tmp_path):
    server = Server(("127.0.0.1", 0), str(tmp_path))
    with pytest.raises(TimeoutError, match="^Server is unresponsive$"):
        server.start()
    assert not server.is_running()


@in_child
def test_log_folder_that_cannot_be_made(tmp_path):
    (tmp_path / "file").write_text("")
    os.environ["XDG_DATA_HOME"] = str(tmp_path / "file")
    port = free_port()
    server = Server(("127.0.0.1", port), str(tmp_path), **PATIENT_START)
    with pytest.raises(OSError, match="^failed to create log directory$"):
        server.start()
    assert not server.is_running()
    assert refused(port)
    os.environ["XDG_DATA_HOME"] = str(tmp_path / "data")
    server.start()
    assert server.is_running()
    assert list((tmp_path / "data" / "Orvanta" / "logs").glob(f"proc {os.getpid()}.*"))
    server.stop()


# Ctrl+C: the service cleans up and ends, and the Python handler in place
# before the start still runs.
@in_child
def test_interrupt_reaches_service_and_python_handler(tmp_path):
    seen = []
    signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
    port = free_port()
    log = tmp_path / "console.log"
    with stdout_into(log):
        server = Server(("127.0.0.1", port), str(tmp_path), **PATIENT_START)
        server.start()
        os.kill(os.getpid(), signal.SIGINT)
        assert eventually(lambda: seen == [signal.SIGINT])
        assert eventually(lambda: refused(port))
        assert not server.is_running()
        server.stop()
        lines = log.read_text()
        assert lines.index("Interrupted. Cleaning up...") < lines.index("Cleanup successful")
        # Watched again after a restart.
        server.start()
        os.kill(os.getpid(), signal.SIGINT)
        assert eventually(lambda: refused(port))
        assert eventually(lambda: len(seen) == 2)
        server.stop()


@in_child
def test_interrupt_still_raises_keyboard_interrupt(tmp_path):
    # Python's own handler, whatever this process inherited (a background job
    # starts with SIGINT ignored, which the server rightly keeps).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    port = free_port()
    server = Server(("127.0.0.1", port), str(tmp_path), **PATIENT_START)
    server.start()
    # From another process while the main thread sleeps, as Ctrl+C comes: the
    # signal must reach the main thread, whatever threads the server runs.
    with pytest.raises(KeyboardInterrupt):
        subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {os.getpid()}"])
        time.sleep(30)
    assert eventually(lambda: refused(port))
    server.stop()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def interrupt_ignored():
    """What the kernel does with SIGINT here (Python's own record of its handler
    does not show a handler installed from C)."""
    with open("/proc/self/status") as status:
        mask = next(int(line.split()[1], 16) for line in status if line.startswith("SigIgn:"))
    return bool(mask & (1 << (signal.SIGINT - 1)))


# A program started in the background (or under nohup) ignores Ctrl+C: so
# does the service it runs.
@in_child
def test_ignored_interrupt_stays_ignored(tmp_path):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    port = free_port()
    server = Server(("127.0.0.1", port), str(tmp_path), **PATIENT_START)
    server.start()
    assert interrupt_ignored()
    os.kill(os.getpid(), signal.SIGINT)
    assert server.is_running()
    assert request(port, "GET", "/")[0] == 200
    server.stop()
    assert interrupt_ignored()


@in_child
def test_dropping_a_running_server_frees_its_port(tmp_path):
    port = free_port()
    server = Server(("127.0.0.1", port), str(tmp_path), **PATIENT_START)
    server.start()
    del server
    gc.collect()
    assert refused(port)
    again = Server(("127.0.0.1", port), str(tmp_path), **PATIENT_START)
    again.start()
    assert again.is_running()
