"""A client that makes requests fail as fast as it can must not fill the disk
through the log: the ERROR events of a route's failed requests are written a
few a second and the rest counted, and the log files leave the free space kept
for the board's events alone, so that a board streaming meanwhile loses
nothing, even with the log directory on the output's file system."""

import http.client
import pathlib
import re
import threading
import time

from kestrova_testsupport import DEADLINE, eventually
from live_server import LiveServer, small_file_system
from test_whole_road import connect, event, new_output, set_data_format, stored_count, stored_events

MiB = 1 << 20
REFUSED = "/acq/show?name=nope"
NO_SUCH = "no acquisition with the given name"
# The server writes at most this many ERROR events a second per route and kind of error.
EVENTS_PER_SECOND = 5
LEFT_OUT = re.compile(r"requests_left_out=(\d+)")


def log_files(data_home):
    return sorted((pathlib.Path(data_home) / "Orvanta" / "logs").glob("proc *"))


def log_text(data_home):
    return "".join(f.read_text(errors="replace") for f in log_files(data_home))


def log_bytes(data_home):
    return sum(f.stat().st_size for f in log_files(data_home))


class Flood:
    """One keep-alive client sending REFUSED until stopped, or `count` times;
    every reply must be the refusal."""

    def __init__(self, port, count=None):
        self.sent = 0
        self.failure = None
        self._count = count
        self._stop = threading.Event()
        self._port = port
        self._thread = threading.Thread(target=self._run)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self._port, timeout=DEADLINE)
        try:
            while not self._stop.is_set() and (self._count is None or self.sent < self._count):
                conn.request("GET", REFUSED)
                reply = conn.getresponse()
                body = reply.read()
                if reply.status != 400 or NO_SUCH.encode() not in body:
                    self.failure = (reply.status, body)
                    return
                self.sent += 1
        except OSError as e:
            self.failure = e
        finally:
            conn.close()

    def stop(self):
        self._stop.set()
        self.join()

    def join(self):
        self._thread.join()
        assert self.failure is None, self.failure


def accounted(text):
    """(ERROR events of REFUSED's failures, failures counted as left out) in a log."""
    events = sum(1 for line in text.splitlines()
                 if " ERROR " in line and "error=" + NO_SUCH in line and not LEFT_OUT.search(line))
    left_out = sum(int(n) for n in LEFT_OUT.findall(text))
    return events, left_out


def test_ten_thousand_failed_requests_write_a_bounded_log(server, tmp_path):
    data_home = tmp_path / "data-home"
    before = log_bytes(data_home)
    started = time.monotonic()
    Flood(server.port, count=10_000).start().join()
    elapsed = time.monotonic() - started

    # Every failure is either written or counted, in the file and on the console.
    assert eventually(lambda: sum(accounted(log_text(data_home))) == 10_000), accounted(log_text(data_home))
    assert eventually(lambda: sum(accounted(server.console_text())) == 10_000), accounted(server.console_text())
    events, left_out = accounted(log_text(data_home))
    # A window of a second opens at most once a second of the flood.
    windows = int(elapsed) + 1
    assert events <= EVENTS_PER_SECOND * windows, (events, elapsed)
    assert left_out >= 10_000 - EVENTS_PER_SECOND * windows
    # Each written event is one line of a few KiB at most, as is each count.
    assert log_bytes(data_home) - before <= (EVENTS_PER_SECOND + 1) * windows * 4096 + 64 * 1024


def test_events_streamed_during_a_flood_are_stored_beside_the_logs(tmp_path, board):
    """Output and log directory on one 16 MiB file system: unbounded, the
    flood's log would fill it several times over."""
    with small_file_system(16 * MiB) as mount:
        root = mount / "root"
        root.mkdir()
        settings = {"free_space_bytes": 4 * MiB, "free_space_percent": 0}
        live = LiveServer(root, tmp_path / "home", env={"XDG_DATA_HOME": str(mount / "data")},
                          settings=settings).start()
        try:
            board.receiver = connect(live, board)
            set_data_format(live)
            new_output(live, "run")
            flood = Flood(live.port).start()
            events = [event(n, 1000) for n in range(2000)]
            # The board streams while the flood goes on, a part every 1,000 refusals.
            for part in range(20):
                assert eventually(lambda part=part: flood.sent >= (part + 1) * 1000 or flood.failure is not None)
                for e in events[part * 100:(part + 1) * 100]:
                    board.stream(e)
            flood.stop()
            assert eventually(lambda: stored_count(live, "run") >= len(events)), stored_count(live, "run")
            assert stored_events(live, "run") == events
            assert "events_lost" not in live.console_text()
        finally:
            assert live.stop() == 0
