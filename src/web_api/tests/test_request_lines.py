"""Every line that a request causes, down to the workers and the link, is
limited per route and kind of line, as the route's ERROR events are: a client
that rotates through every route on one keep-alive connection, failing and
succeeding, grows the log by a bounded amount a second, and the lines left out
are counted. A long body is quoted in a line by a bounded prefix only, and a
long line is written whenever the free space allows it."""

import http.client
import json
import os
import re
import time

import pytest

from kestrova_testsupport import DEADLINE, eventually
from live_server import LiveServer
from test_log_floods import log_bytes, log_text
from test_whole_road import ANSWER_STOP, EVENT_STOP, METADATA

KiB = 1 << 10
# The bound is per second (the server's budget of request lines a second, and
# the counting lines of each route every few seconds), so a few seconds of
# rotation prove it as well as thirty; a longer run:
# KESTROVA_ROTATION_SECONDS=30.
SECONDS = float(os.environ.get("KESTROVA_ROTATION_SECONDS", "3"))
# What the log may grow by in each second of rotation through every route,
# counting lines included: thirty seconds grow it by about 300 KB. Unlimited,
# the rotation grew it by several hundred KiB a second; with a limit per route
# and kind alone, by some 67 KiB, since every route added its own.
BYTES_PER_SECOND = 10 * KiB
# Besides: the burst the shared budget holds when the rotation begins (64 KiB),
# the counts still open when the rotation ends, written as the server stops,
# and the lines of the stop itself.
AT_THE_END = 96 * KiB
LINES_LEFT_OUT = re.compile(r"lines_left_out=(\d+)")
# Lines that the workers and the link write once for each of these requests.
ONE_LINE_A_REQUEST = [
    ("Refused to open the serial port", ("PUT", "/connection/serial?port=/dev/no-such-port")),
    ("Failed to connect UDP due to", ("PUT", "/connection/udp?board=255.255.255.255:9000&receiver=127.0.0.1:0")),
    ("Could not open acquisition for writing", ("PUT", "/acq/output?name=nope")),
    ("Attempting to connect D2XX device", ("PUT", "/connection/d2xx?serial_number=NO-SUCH-DEVICE")),
]


def packages(*commands):
    return json.dumps({"packages": list(commands)}).encode()


# Requests that fail at once, each with lines of its own below the route: a
# round sends them many times, so that unlimited they would outgrow the bound
# many times over (the routes that take a while, such as the debug
# information, come once a round).
FAST_FAILURES = [
    ("PUT", "/connection/udp?board=255.255.255.255:9000&receiver=127.0.0.1:0", None),  # connect() refused
    ("PUT", "/connection/udp?board=127.0.0.1:9000&receiver=192.0.2.1:9000", None),  # bind refused
    ("PUT", "/connection/serial?port=/dev/no-such-port", None),
    ("PUT", "/connection/d2xx?serial_number=NO-SUCH-DEVICE", None),
    ("PUT", "/board/raw", packages("abcd")),  # no link
    ("PUT", "/acq/output?name=nope", None),
    ("GET", "/acq/show?name=nope", None),
    ("PUT", "/acq/move?source_name=nope&dest_name=other", None),
    ("DELETE", "/acq?name=nope", None),
]
FAST_ROUNDS = 10


def rotation(board):
    """One round through every route of the API (but the shutdown), each
    failing and, where it can, succeeding, then the fast failures again and
    again: (method, target, body)."""
    board_at = "%s:%d" % board.address
    return FAST_FAILURES * FAST_ROUNDS + [
        ("PUT", "/connection/d3xx?serial_number=000000000001", None),
        ("PUT", "/connection/disconnect", None),
        ("GET", "/board/raw", packages("ad000001")),
        ("PUT", "/connection/clear", None),
        ("PUT", f"/connection/udp?board={board_at}&receiver=127.0.0.1:0", None),
        ("PUT", "/server/data-format?model=nope&events=eeff&answers=face", None),
        ("PUT", f"/server/data-format?model=skellan&events={EVENT_STOP.hex()}&answers={ANSWER_STOP.hex()}", None),
        ("PUT", "/board/raw", packages("abcd", "ef01")),
        ("GET", "/board/raw", packages("ad000001")),
        ("PUT", "/connection/clear", None),
        ("GET", "/connection/info", None),
        ("GET", "/connection/list", None),
        ("GET", "/server/debug-info", None),
        ("POST", "/acq?name=..", json.dumps({"metadata": METADATA}).encode()),
        ("POST", "/acq?name=made", json.dumps({"metadata": METADATA}).encode()),
        ("PUT", "/acq/move?source_name=made&dest_name=moved", None),
        ("PUT", "/acq/move?source_name=nope&dest_name=other", None),
        ("PUT", "/acq/output?name=nope", None),
        ("PUT", "/acq/output?name=moved", None),
        ("PUT", "/acq/output?name=run", None),
        ("GET", "/acq/output", None),
        ("GET", "/acq/show?name=nope", None),
        ("GET", "/acq/show?name=run", None),
        ("GET", "/acq/show-all", None),
        ("GET", "/acq/list", None),
        ("GET", "/acq/event?acquisition=run&index=0", None),
        ("GET", "/acq/event?acquisition=nope&index=0", None),
        ("PUT", "/acq/misc-data?acquisition=run&type=readout_metadata", b"items"),
        ("PUT", "/acq/misc-data?acquisition=nope&type=readout_metadata", b"items"),
        ("GET", "/acq/misc-data?acquisition=run&type=readout_metadata", None),
        ("DELETE", "/acq?name=moved", None),
        ("DELETE", "/acq?name=nope", None),
        ("GET", "/no-such-route", None),
        ("GET", "/openapi.json", None),
    ]


def rotate(port, requests, seconds):
    """Sends `requests` round and round on one keep-alive connection for
    `seconds`; how often each was sent, and the time it took."""
    sent = {}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    started = time.monotonic()
    try:
        while time.monotonic() - started < seconds:
            for method, target, body in requests:
                headers = {"Content-Type": "application/json"} if body and body.startswith(b"{") else {}
                conn.request(method, target, body=body, headers=headers)
                reply = conn.getresponse()
                reply.read()
                # Only the board's routes may fail on the server's side here.
                assert reply.status < 500 or target.startswith(("/board/raw", "/connection/clear")), target
                sent[(method, target)] = sent.get((method, target), 0) + 1
    finally:
        conn.close()
    return sent, time.monotonic() - started


def written_and_left_out(text, message):
    """(lines of `message` written, lines of it counted as left out)."""
    written = sum(1 for line in text.splitlines() if message in line and not LINES_LEFT_OUT.search(line))
    left_out = sum(int(n) for line in text.splitlines() if message in line
                   for n in LINES_LEFT_OUT.findall(line))
    return written, left_out


def test_rotating_every_route_grows_the_log_by_a_bounded_amount_a_second(tmp_path, board):
    root = tmp_path / "root"
    root.mkdir()
    data_home = tmp_path / "data-home"
    # A D3XX device is tried briefly: the rotation is about lines, not waits.
    live = LiveServer(root, data_home, settings={"_d3xx_open_limit": 0.01}).start()
    try:
        assert live.request("POST", "/acq", query={"name": "run"}, json_body={"metadata": METADATA}).status == 200
        before = log_bytes(data_home)
        sent, elapsed = rotate(live.port, rotation(board), SECONDS)
        # A window of a second opens at most once a second of the rotation.
        windows = int(elapsed) + 1
        for message, request in ONE_LINE_A_REQUEST:
            # Every such line is written or counted, once the count of the
            # last window is written.
            def accounted():
                return sum(written_and_left_out(log_text(data_home), message))
            assert eventually(lambda: accounted() == sent[request]), (message, accounted(), sent[request])
            written, left_out = written_and_left_out(log_text(data_home), message)
            assert written <= 5 * windows, (message, written, elapsed)
            assert left_out >= sent[request] - 5 * windows
    finally:
        assert live.stop() == 0
    grown = log_bytes(data_home) - before
    assert grown <= BYTES_PER_SECOND * elapsed + AT_THE_END, (grown, elapsed, sum(sent.values()))


def test_a_long_body_is_quoted_by_a_bounded_prefix_and_its_event_reaches_the_file(tmp_path):
    """A failed write of a 300 KB body: its ERROR event quotes the body's
    first few KiB and its length, and reaches the log file, whatever the
    reserve (none kept here; the log directory lies beside the output)."""
    root = tmp_path / "root"
    root.mkdir()
    data_home = tmp_path / "data-home"
    live = LiveServer(root, data_home, settings={"free_space_bytes": 0, "free_space_percent": 0}).start()
    try:
        body = packages(*["abcd"] * 40_000)
        assert len(body) > 300_000
        reply = live.request("PUT", "/board/raw", body=body, headers={"Content-Type": "application/json"})
        assert reply.status == 409, reply

        def events():
            return [line for line in log_text(data_home).splitlines()
                    if " ERROR " in line and "error=there is no connection" in line]
        assert eventually(lambda: len(events()) == 1), log_text(data_home)[-2000:]
        line = events()[0]
        assert len(line) < 16 * KiB
        assert re.search(r'payload=DataPackages \{ packages: \["abcd", "abcd", .* \.\.\. \(\d+ of \d{6} bytes\)', line)
        assert "Log lines were dropped" not in log_text(data_home)
        assert all(len(line) < 16 * KiB for line in live.console_text().splitlines())
    finally:
        assert live.stop() == 0


# What restarts the package worker's loop: another data format each time, or
# a clear of the link's buffers.
RESTARTS = {
    "data-format": lambda round_: ("PUT", "/server/data-format?model=%s&events=%s&answers=%s"
                                   % (("skellan", "quenmarv3")[round_ % 2], EVENT_STOP.hex(), ANSWER_STOP.hex())),
    "clear": lambda round_: ("PUT", "/connection/clear"),
}


@pytest.mark.parametrize("restart", sorted(RESTARTS))
def test_answer_lines_keep_their_limit_across_restarts(tmp_path, board, restart):
    """One client reads a register and restarts the package worker's loop, in
    turns: the DEBUG lines of the board's answers stay within their limit (and
    the log within its bound a second), however often the loop restarts, and
    each answer is written or counted once."""
    root = tmp_path / "root"
    root.mkdir()
    data_home = tmp_path / "data-home"
    live = LiveServer(root, data_home).start()
    answered = late = 0
    try:
        board_at = "%s:%d" % board.address
        assert live.put("/connection/udp", query={"board": board_at, "receiver": "127.0.0.1:0"}).status == 200
        assert live.put("/server/data-format", query={"model": "skellan", "events": EVENT_STOP.hex(),
                                                       "answers": ANSWER_STOP.hex()}).status == 200
        before = log_bytes(data_home)
        conn = http.client.HTTPConnection("127.0.0.1", live.port, timeout=DEADLINE)
        started = time.monotonic()
        round_ = 0
        try:
            while time.monotonic() - started < SECONDS:
                conn.request("GET", "/board/raw", body=packages("ad000001"),
                             headers={"Content-Type": "application/json"})
                reply = conn.getresponse()
                reply.read()
                # A reply that came too late may still have its answer cut later.
                answered, late = (answered + 1, late) if reply.status == 200 else (answered, late + 1)
                round_ += 1
                conn.request(*RESTARTS[restart](round_))
                reply = conn.getresponse()
                reply.read()
                assert reply.status == 200, (restart, reply.status)
        finally:
            conn.close()
        elapsed = time.monotonic() - started
        windows = int(elapsed) + 1

        def accounted():
            return sum(written_and_left_out(log_text(data_home), "Answer: "))
        # The counts are written within the count interval, else as the server stops.
        assert eventually(lambda: accounted() >= answered), (accounted(), answered)
    finally:
        assert live.stop() == 0
    grown = log_bytes(data_home) - before
    written, left_out = written_and_left_out(log_text(data_home), "Answer: ")
    assert answered <= written + left_out <= answered + late, (written, left_out, answered, late)
    assert written <= 5 * windows, (written, elapsed, answered)
    assert grown <= BYTES_PER_SECOND * elapsed + AT_THE_END, (grown, elapsed, answered)
