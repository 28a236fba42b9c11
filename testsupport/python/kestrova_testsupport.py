"""What the Python tests (and the Python benchmarks) share: the one generous
deadline of their waits, a condition wait, and loopback ports for servers.

Ports: a test hands a server a port number, so it needs one that nothing else
takes before the server binds it. Ports the kernel picks (a bind to port 0, the
local end of every outgoing connection) come from `ip_local_port_range`, where
the C++ tests' servers and every client live; a port found free there could be
taken the next moment. `free_port` hands out ports the kernel never picks
(below that range, or above it), and claims each for as long as this process
lives, so that no other test process takes it meanwhile. The claim is an
abstract Unix socket named after the port: the kernel lets one process hold a
name at a time and lets go of it when the process ends, however it ends. The
C++ tests' `testsupport::free_port` claims ports under the same names."""

import os
import socket
import threading
import time

DEADLINE = 30
"""Seconds; generous: only a fault makes a test wait this long."""

PATIENT_START = {"_start_limit": DEADLINE}
"""Settings of a `Server` whose start is meant to succeed: it waits for the
service as long as any condition does, since a busy machine may take more than
the default second to bring it up."""

_EPHEMERAL_RANGE = "/proc/sys/net/ipv4/ip_local_port_range"
_LOWEST = 10000  # below: the ports of well-known services
_CLAIM = "\0kestrova-test-port-{}"


def eventually(condition):
    """Polls until `condition()` holds (True) or DEADLINE passes (False)."""
    end = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def with_default_interrupt(argv):
    """`argv` started with SIGINT at its default disposition. A test that
    interrupts a child must not rely on what it inherits: a shell starts the
    jobs of a script in the background with SIGINT ignored, and a program
    rightly keeps an ignored SIGINT ignored. The disposition is set between
    fork and exec by a small launcher rather than by `preexec_fn`, which is not
    safe while the test process runs threads."""
    launcher = "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])"
    return [_PYTHON, "-c", launcher, *map(str, argv)]


_PYTHON = "/usr/bin/python3"


def ephemeral_range():
    """(low, high) of the ports the kernel picks; the kernel's default when
    the setting cannot be read."""
    try:
        with open(_EPHEMERAL_RANGE) as f:
            low, high = (int(n) for n in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def port_candidates():
    """The ports `free_port` chooses from: none of them is ever picked by the kernel."""
    low, high = ephemeral_range()
    return list(range(_LOWEST, low)) + list(range(max(high + 1, _LOWEST), 65536))


class _Ports:
    def __init__(self):
        self._lock = threading.Lock()
        self._claims = []  # held until the process ends
        self._pid = None
        self._next = 0

    def take(self):
        with self._lock:
            candidates = port_candidates()
            if not candidates:
                raise RuntimeError(f"no port outside the kernel's ephemeral ports ({_EPHEMERAL_RANGE})")
            if self._pid != os.getpid():
                # Processes started together begin far apart, a forked child
                # away from its parent.
                self._pid = os.getpid()
                self._next = (self._pid * 2654435761) % len(candidates)
            for _ in range(len(candidates)):
                port = candidates[self._next % len(candidates)]
                self._next += 1
                claim = _claim(port)
                if claim is None:
                    continue
                if _bindable(port):
                    self._claims.append(claim)
                    return port
                claim.close()
            raise RuntimeError("every port outside the kernel's ephemeral ports is taken")


def _claim(port):
    claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        claim.bind(_CLAIM.format(port))
    except OSError:
        claim.close()
        return None
    return claim


def _bindable(port):
    """Nothing holds the loopback port, not even a connection that lingers in
    TIME_WAIT (so: without SO_REUSEADDR)."""
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


_PORTS = _Ports()


def port_claimed(port):
    """Whether some test process (this one included) holds the claim on `port`."""
    claim = _claim(port)
    if claim is None:
        return True
    claim.close()
    return False


def free_port():
    """A loopback TCP port that nothing listens on, outside the ports the
    kernel picks, that no other test process gets while this one lives."""
    return _PORTS.take()
