"""Clients that do not play by the rules, against a real server: bodies framed
so that their bytes could pass for a second request, connections that are
opened and left idle or stalled, and bodies and replies larger than memory
should hold."""

import contextlib
import hashlib
import http.client
import random
import re
import threading
import os
import socket
import time

import pytest

from kestrova_testsupport import DEADLINE, eventually
from live_server import LiveServer, more_descriptors, reset_peak_rss, status_kib
from test_whole_road import METADATA, connect, event, new_output, set_data_format, stored_count, stored_events

SMUGGLED = b"DELETE /acq?name=victim HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"


def raw_exchange(port, data):
    """Sends `data` on a connection of its own and reads until the server closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        s.sendall(data)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
        return received


@pytest.mark.parametrize("carrier", [
    b"GET /acq/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
    b"GET /acq/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
    b"GET /acq/list HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
], ids=["gzip", "chunked-then-gzip", "http-1.0"])
def test_a_body_framed_by_transfer_encoding_never_runs_as_a_request(server, carrier):
    victim = os.path.join(server.root, "victim")
    os.makedirs(victim)
    with open(os.path.join(victim, "metadata.yml"), "w") as f:
        f.write("params:\n  model: quenmarv3\n  channels: 1\n  windows: 1\n  samples: 4\nregisters:\n")

    received = raw_exchange(server.port, carrier + SMUGGLED)

    assert received.startswith(b"HTTP/1.1 400 "), received
    assert received.count(b"HTTP/1.1 ") == 1, received
    assert os.path.isdir(victim)


MISC_ITEM = "/acq/misc-data?acquisition=item&type=readout_metadata"


def stored_item(server, content):
    """An acquisition "item" whose readout_metadata holds `content`."""
    assert server.request("POST", "/acq", query={"name": "item"}, json_body={"metadata": METADATA}).status == 200
    assert server.put(MISC_ITEM.split("?")[0], query=MISC_ITEM.split("?")[1], body=content).status == 200


def item_now(server):
    return server.get(MISC_ITEM.split("?")[0], query=MISC_ITEM.split("?")[1]).body


CHUNKED_NEW = b"3\r\nnew\r\n0\r\n\r\n"


@pytest.mark.parametrize("framing", [
    "Transfer-Encoding: gzip;q=1, chunked",
    "Transfer-Encoding: x;y=z, chunked",
    'Transfer-Encoding: "q", chunked',
    "Transfer-Encoding: a/b, chunked",
    "Transfer-Encoding: identity, chunked",
    "Transfer-Encoding: chunked, chunked",
    "Transfer-Encoding: chunked;q=1",
    "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
    f"Transfer-Encoding: chunked\r\nContent-Length: {len(CHUNKED_NEW)}",
    f"Content-Length: {len(CHUNKED_NEW)}\r\nTransfer-Encoding: chunked",
    "Content-Length: 0\r\nTransfer-Encoding: chunked",
])
def test_a_body_is_framed_by_one_rule_or_refused(server, framing):
    """Only `chunked` alone frames a body by chunks: any other coding, any
    parameter, and Content-Length beside it could make the check and the parser
    disagree on where the body ends, and run its bytes as a second request."""
    stored_item(server, b"original")
    head = f"PUT {MISC_ITEM} HTTP/1.1\r\nHost: x\r\n{framing}\r\n\r\n".encode()

    received = raw_exchange(server.port, head + CHUNKED_NEW + SMUGGLED)

    assert received.startswith(b"HTTP/1.1 400 "), received
    assert received.count(b"HTTP/1.1 ") == 1, received
    assert item_now(server) == b"original"


# ---- bounds on the whole message ------------------------------------------------

LONG_TRAILER = b"X-Trailer: " + b"a" * 65536 + b"\r\n"


@pytest.mark.parametrize("head, body", [
    (f"PUT {MISC_ITEM} HTTP/1.1\r\n", b"3\r\nnew\r\n0\r\n" + LONG_TRAILER + b"\r\n"),
    ("POST /acq?name=trailed HTTP/1.1\r\nContent-Type: application/json\r\n", b"2\r\n{}\r\n0\r\n" + LONG_TRAILER + b"\r\n"),
    (f"PUT {MISC_ITEM} HTTP/1.1\r\n", b"0\r\n" + b"X-T: " + b"a" * 40000 + b"\r\nX-U: " + b"b" * 40000 + b"\r\n\r\n"),
    (f"PUT {MISC_ITEM} HTTP/1.1\r\n", b"3;e=" + b"x" * 8192 + b"\r\nnew\r\n0\r\n\r\n"),
], ids=["trailer-on-misc-data", "trailer-on-create", "trailers-together-too-long", "chunk-extension"])
def test_trailers_and_chunk_lines_are_bounded_and_cost_only_their_connection(server, head, body):
    """Trailers count against the head's limit and a chunk line has a small
    one: past them the request is refused, its connection closes, and the
    server goes on serving."""
    stored_item(server, b"original")
    request = (head + "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n").encode() + body

    received = raw_exchange(server.port, request)

    assert re.match(rb"HTTP/1\.1 (400|431) ", received), received
    assert received.count(b"HTTP/1.1 ") == 1, received
    assert server.alive()
    assert server.get("/acq/list").status == 200
    assert item_now(server) == b"original"
    assert not os.path.exists(os.path.join(server.root, "trailed"))


@pytest.mark.parametrize("opening, filler", [
    (b"3;e=", b"e" * (1 << 20)),
    (b"0\r\n", (b"X-T: " + b"a" * 60000 + b"\r\n") * 17),
], ids=["chunk-extension", "trailer-fields"])
def test_a_message_that_never_ends_its_line_costs_bounded_memory(server, opening, filler):
    """64 MiB without the line end the message needs: the connection ends
    and the server's memory grows by far less than what was sent."""
    stored_item(server, b"original")
    baseline = status_kib(server.pid, "VmRSS")
    reset_peak_rss(server.pid)
    head = f"PUT {MISC_ITEM} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
        def send_all():
            with contextlib.suppress(OSError):
                s.sendall(head + opening)
                for _ in range((64 << 20) // len(filler)):
                    s.sendall(filler)
        sender = threading.Thread(target=send_all)
        sender.start()
        with contextlib.suppress(ConnectionResetError):
            closed_by_server(s)
        sender.join()

    assert (status_kib(server.pid, "VmHWM") - baseline) / 1024 < 64
    assert server.get("/acq/list").status == 200
    assert item_now(server) == b"original"


# ---- connections left open --------------------------------------------------

@contextlib.contextmanager
def live_server(tmp_path, **kwargs):
    root = tmp_path / "root"
    root.mkdir()
    live = LiveServer(root, tmp_path / "data-home", **kwargs).start()
    try:
        yield live
    finally:
        assert live.stop() == 0


@contextlib.contextmanager
def idle_connections(port, count):
    """`count` connections that never send a byte. Past the server's cap they
    wait in its listen queue, which the kernel completes them into."""
    with more_descriptors(count):
        opened = []
        try:
            for _ in range(count):
                opened.append(socket.create_connection(("127.0.0.1", port), timeout=DEADLINE))
            yield opened
        finally:
            for s in opened:
                s.close()


def test_idle_connections_neither_block_requests_nor_cost_events(tmp_path, board):
    with live_server(tmp_path, descriptors=1024) as server:
        receiver = connect(server, board)
        set_data_format(server)
        new_output(server, "road")
        events = [event(n, 200) for n in range(2000)]

        with idle_connections(server.port, 1100):
            # A new connection is taken up in the place of an idle one, and
            # what its request opens comes from the descriptors clients may
            # hold, which the idle connections hold all of: idle ones give up
            # theirs for it too, rather than the listing be refused until
            # they time out.
            listed = server.get("/acq/list")
            assert listed.status == 200, listed
            assert "road" in listed.json()["acquisitions"]
            # In batches, so that the board's datagrams never outrun the
            # receiving socket's buffer: a loss there is not what this shows.
            for start in range(0, len(events), 100):
                board.stream(b"".join(events[start:start + 100]), receiver=receiver)
                assert eventually(lambda: stored_count(server, "road") >= start + 100)
            assert server.get("/acq/output").json() == {"name": "road"}

        assert stored_events(server, "road") == events
        assert "road" in server.get("/acq/list").json()["acquisitions"]
        assert server.get("/acq/show", query={"name": "road", "len": 1}).json()["len"] == len(events)


def closed_by_server(s):
    """Reads until the server closes the connection; what it sent meanwhile."""
    received = b""
    while chunk := s.recv(65536):
        received += chunk
    return received


LIMITS = {"head_timeout": 0.3, "idle_timeout": 0.3, "progress_timeout": 0.3}


@pytest.mark.parametrize("sent, answer", [
    (b"", b""),                                                    # never begins a request
    (b"GET /acq/list HTTP/1.1\r\nHost: x\r\n", b""),              # a head never finished
    (b"GET /acq/list HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 200 "),  # idle after its reply
    (b"PUT /acq/misc-data?acquisition=a&type=readout_metadata HTTP/1.1\r\nHost: x\r\n"
     b"Content-Length: 100\r\n\r\nonly-part", b"HTTP/1.1 408 "),     # a body that stops arriving
], ids=["silent", "partial-head", "keep-alive", "stalled-body"])
def test_connections_close_once_their_time_is_up(tmp_path, sent, answer):
    with live_server(tmp_path, settings=LIMITS) as server:
        assert server.request("POST", "/acq", query={"name": "a"}, json_body={"metadata": METADATA}).status == 200
        with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
            s.sendall(sent)
            received = closed_by_server(s)
        assert received.startswith(answer) if answer else received == b"", received
        assert received.count(b"HTTP/1.1 ") == (1 if answer else 0), received
        assert server.get("/acq/list").status == 200


@pytest.mark.parametrize("settings, answer", [
    ({"rate_window": 0.3, "min_transfer_bytes": 1 << 20}, b"HTTP/1.1 408 "),  # too slow for the least rate
    ({"rate_window": 0.3, "min_transfer_bytes": 0}, b"HTTP/1.1 200 "),        # no least rate: it ends in time
], ids=["cut", "rule-off"])
def test_a_body_that_trickles_is_held_to_the_least_rate(tmp_path, settings, answer):
    """A body that moves a few bytes at a time always makes progress; the
    least transfer rate that the server's settings name still ends it."""
    with live_server(tmp_path, settings=settings) as server:
        body = b"t" * 600
        head = (f"PUT {MISC_ITEM} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        assert server.request("POST", "/acq", query={"name": "item"}, json_body={"metadata": METADATA}).status == 200
        with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
            def trickle():
                with contextlib.suppress(OSError):
                    s.sendall(head)
                    for at in range(0, len(body), 20):
                        s.sendall(body[at:at + 20])
                        time.sleep(0.05)
            sender = threading.Thread(target=trickle)
            sender.start()
            received = closed_by_server(s)
            sender.join()
        assert received.startswith(answer), received
        assert server.get("/acq/list").status == 200


@contextlib.contextmanager
def trickling_connections(port, count):
    """`count` connections that each send a request head and the first byte
    of its body, and then nothing more for as long as they are held."""
    head = (b"POST /acq?name=slow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 100000\r\n\r\n{")
    with idle_connections(port, count) as opened:
        for s in opened:
            s.sendall(head)
        yield opened


def test_stop_under_trickling_connections_still_drains_the_workers(tmp_path):
    """More trickling connections than the server takes: its own shut-down
    request must not wait behind them, so the stop still stops the workers
    (a drain) and returns."""
    root = tmp_path / "root"
    root.mkdir()
    server = LiveServer(root, tmp_path / "data-home", descriptors=1024).start()
    try:
        with trickling_connections(server.port, 1000):
            assert server.get("/acq/list").status in (200, 503)
            began = time.monotonic()
            assert server.stop() == 0
            took = time.monotonic() - began
    finally:
        server.stop()
    assert "Shutting down server..." in server.console_text(), f"stop took {took:.1f} s"


# ---- bodies -------------------------------------------------------------------

@pytest.mark.parametrize("target, status", [
    ("PUT /nowhere", 404),
    ("PUT /acq/list", 405),
    ("PUT /acq/misc-data?acquisition=a", 400),  # the query is refused
    # A JSON route refuses its query, then its content type, before the length.
    ("POST /acq", 400),
    ("POST /acq?name=a", 415),
])
@pytest.mark.parametrize("expect_continue", [False, True], ids=["plain", "expect-continue"])
def test_a_request_refused_on_its_head_is_answered_without_its_body(server, target, status, expect_continue):
    """1 GB declared and not one byte sent: the answer can only come without the body."""
    head = (f"{target} HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
            f"Content-Length: 1000000000\r\n" + ("Expect: 100-continue\r\n" if expect_continue else "") + "\r\n")
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
        s.sendall(head.encode())
        received = closed_by_server(s)
    assert received.startswith(f"HTTP/1.1 {status} ".encode()), received
    assert b"100 Continue" not in received


def test_a_json_body_past_its_limit_is_refused(server):
    limit = 64 << 20
    head = (f"POST /acq?name=big HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {limit + 1}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
        def send_body():
            with contextlib.suppress(OSError):
                s.sendall(head)
                for _ in range(limit // (1 << 20) + 1):
                    s.sendall(b" " * (1 << 20))
        sender = threading.Thread(target=send_body)
        sender.start()
        received = b""
        with contextlib.suppress(ConnectionResetError):
            received = closed_by_server(s)
        sender.join()
    assert received.startswith(b"HTTP/1.1 413 "), received
    assert not os.path.exists(os.path.join(server.root, "big"))


def pieces(count, size=1 << 20):
    generator = random.Random(7)
    for _ in range(count):
        yield generator.randbytes(size)


def test_a_large_misc_data_item_goes_both_ways_in_bounded_memory(server):
    assert server.request("POST", "/acq", query={"name": "big"}, json_body={"metadata": METADATA}).status == 200
    count = 256
    sent = hashlib.sha256()
    baseline = status_kib(server.pid, "VmRSS")
    reset_peak_rss(server.pid)

    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    conn.putrequest("PUT", "/acq/misc-data?acquisition=big&type=readout_metadata")
    conn.putheader("Content-Length", str(count << 20))
    conn.endheaders()
    for piece in pieces(count):
        sent.update(piece)
        conn.send(piece)
    put = conn.getresponse()
    assert (put.status, put.read()) == (200, b"null")

    conn.request("GET", "/acq/misc-data?acquisition=big&type=readout_metadata")
    got = conn.getresponse()
    assert got.status == 200
    assert got.getheader("Content-Length") == str(count << 20)
    received = hashlib.sha256()
    while piece := got.read(1 << 20):
        received.update(piece)
    conn.close()

    assert received.digest() == sent.digest()
    assert (status_kib(server.pid, "VmHWM") - baseline) / 1024 < 64


def test_slow_misc_data_readers_hold_bounded_memory(server):
    """Readers that take the first bytes of a large item and then stop reading
    cost the server a small piece each, not a megabyte."""
    assert server.request("POST", "/acq", query={"name": "big"}, json_body={"metadata": METADATA}).status == 200
    target = "/acq/misc-data?acquisition=big&type=readout_metadata"
    assert server.put(target, body=b"".join(pieces(8))).status == 200
    readers = 520
    with more_descriptors(readers), contextlib.ExitStack() as stack:
        baseline = status_kib(server.pid, "VmRSS")
        for _ in range(readers):
            s = stack.enter_context(socket.socket())
            # A small window: the kernel takes little of each reply off the server's hands.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(DEADLINE)
            s.connect(("127.0.0.1", server.port))
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            received = b""
            while b"\r\n\r\n" not in received or received.endswith(b"\r\n\r\n"):
                received += s.recv(1024)
            assert received.startswith(b"HTTP/1.1 200 "), received[:100]
        growth = (status_kib(server.pid, "VmRSS") - baseline) / 1024
    assert growth < 128, f"{readers} slow readers took {growth:.0f} MiB"
    assert server.get("/acq/list").status == 200


def test_slow_misc_data_uploaders_hold_bounded_memory(server):
    """Uploads that send part of a large item and then stall cost the server a
    small piece each, not what they managed to send."""
    assert server.request("POST", "/acq", query={"name": "big"}, json_body={"metadata": METADATA}).status == 200
    uploaders, sent = 520, 3 << 19
    directory = os.path.join(server.root, "big")

    def written():
        return [entry.stat().st_size for entry in os.scandir(directory) if entry.name.startswith(".")]
    with more_descriptors(uploaders), contextlib.ExitStack() as stack:
        baseline = status_kib(server.pid, "VmRSS")
        body = next(pieces(1, sent))
        for _ in range(uploaders):
            s = stack.enter_context(socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE))
            s.sendall(b"PUT /acq/misc-data?acquisition=big&type=readout_metadata HTTP/1.1\r\nHost: x\r\n"
                      b"Content-Length: %d\r\n\r\n" % (8 << 20) + body)
        # What each sent is in its file but for a little.
        assert eventually(lambda: len(written()) == uploaders and min(written()) >= sent - (256 << 10))
        growth = (status_kib(server.pid, "VmRSS") - baseline) / 1024
    assert growth < 128, f"{uploaders} stalled uploads took {growth:.0f} MiB"
    assert eventually(lambda: not any(name.startswith(".") for name in os.listdir(directory)))
