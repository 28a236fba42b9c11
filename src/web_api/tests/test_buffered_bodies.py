"""Request bodies that a route reads whole before it runs (JSON bodies) share
one budget of memory across every connection of a server: many clients that
each send a large body cost the server that budget, not a body each, and a
body that finds it spent is answered 503 and its connection closed."""

import contextlib
import fcntl
import json
import resource
import select
import socket
import struct
import termios
import threading
import time

import pytest
from kestrova_testsupport import DEADLINE, eventually
from live_server import reset_peak_rss, status_kib
from test_hostile_clients import live_server
from test_whole_road import METADATA, connect, event, new_output, set_data_format, stored_count, stored_events

MIB = 1 << 20
DEFAULT_BUDGET_MIB = 256
METADATA_MEMBER = '"metadata": ' + json.dumps(METADATA)
OUT_OF_MEMORY = b'{"error_id":14,"message":"the server has run out of file descriptors or memory; try again later"}'


def padded_json(members, size):
    """A JSON object of `members` (JSON text, or nothing) and "pad", an array
    of zeros that makes it `size` bytes long: a body that costs its length to
    read, and little more to parse."""
    head = ("{" + members + (", " if members else "") + '"pad": [').encode()
    tail = b"0]}"
    room = size - len(head) - len(tail)
    return head + b"0," * (room // 2) + b" " * (room % 2) + tail


def create_head(name, length, close=False, expect_continue=False):
    return (f"POST /acq?name={name} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n" + ("Connection: close\r\n" if close else "") +
            ("Expect: 100-continue\r\n" if expect_continue else "") + "\r\n").encode()


def reply_of(s):
    """Reads until the server closes the connection; what it sent. Once a whole
    reply has come, this side stops sending, so that a server that left part
    of the body unread need not wait for the rest before it closes."""
    received = b""
    with contextlib.suppress(ConnectionResetError):
        while chunk := s.recv(65536):
            received += chunk
            if b"\r\n\r\n" in received:
                with contextlib.suppress(OSError):
                    s.shutdown(socket.SHUT_WR)
    return received


def status_of(received):
    return int(received.split(b" ", 2)[1]) if received.startswith(b"HTTP/1.1 ") else None


def is_refusal(received):
    """A 503 for want of memory, on a connection the server closes."""
    head, _, body = received.partition(b"\r\n\r\n")
    return status_of(received) == 503 and b"\r\nConnection: close\r\n" in head and body == OUT_OF_MEMORY


def create(port, name, body):
    """POST /acq with `body` on a connection of its own, closed after the reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        with contextlib.suppress(OSError):
            s.sendall(create_head(name, len(body), close=True) + body)
        return reply_of(s)


def test_many_large_bodies_cost_the_budget_and_lose_no_event(tmp_path, board):
    """16 clients each send a JSON body of 60 MiB at once while the board
    streams: the server's memory grows by the budget for such bodies and a
    margin (the connections' read buffers, the allocator's own), not by what
    the clients sent; those that found the budget spent are answered 503 and
    closed; every event is stored."""
    clients, size, margin_mib = 16, 60 * MIB, 64
    body = padded_json("", size)  # no metadata: 422 once read whole
    with live_server(tmp_path) as server:
        receiver = connect(server, board)
        set_data_format(server)
        new_output(server, "road")
        baseline = status_kib(server.pid, "VmRSS")
        reset_peak_rss(server.pid)

        replies = [None] * clients

        def upload(i):
            with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
                with contextlib.suppress(OSError):  # a refused body's connection closes under the sender
                    s.sendall(create_head(f"big{i}", size))
                    for at in range(0, size, MIB):
                        s.sendall(body[at:at + MIB])
                replies[i] = reply_of(s)

        uploads = [threading.Thread(target=upload, args=(i,)) for i in range(clients)]
        for thread in uploads:
            thread.start()
        # For as long as the uploads go on, in batches, so that the board's
        # datagrams never outrun the receiving socket's buffer: a loss there
        # is not what this shows.
        events = []
        while not events or any(thread.is_alive() for thread in uploads):
            batch = [event(n, 200) for n in range(len(events), len(events) + 100)]
            board.stream(b"".join(batch), receiver=receiver)
            events += batch
            assert eventually(lambda: stored_count(server, "road") >= len(events))
        for thread in uploads:
            thread.join()
        growth = (status_kib(server.pid, "VmHWM") - baseline) / 1024

        assert growth < DEFAULT_BUDGET_MIB + margin_mib, f"{clients} bodies of 60 MiB took {growth:.0f} MiB"
        for received in replies:
            assert status_of(received) == 422 or is_refusal(received), received[:300]
        assert stored_events(server, "road") == events
        # Every body has given its share back: one as large as any is read whole again.
        assert status_of(create(server.port, "after", padded_json(METADATA_MEMBER, size))) == 200
        assert not any((tmp_path / "root" / f"big{i}").exists() for i in range(clients))


def closed(s):
    """Whether the server has answered or closed `s`, without waiting."""
    readable, _, _ = select.select([s], [], [], 0)
    return bool(readable)


def hold_and_probe(port, held, probe):
    """A body that holds all of the budget but a byte waits for its last one
    while probes come, until one is refused; then it gets its last byte. What
    that probe and the held body were answered. A probe that came while the
    held body's bytes still arrived may have cost it its place instead."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as holder:
        with contextlib.suppress(OSError):
            holder.sendall(create_head("held", len(held)) + held[:-1])
        probed = []

        def refused_or_lost():
            probed[:] = [create(port, "probe", probe)]
            return status_of(probed[0]) != 422 or closed(holder)
        assert eventually(refused_or_lost), probed[0][:300]
        with contextlib.suppress(OSError):
            holder.sendall(held[-1:])
        return probed[0], reply_of(holder)


def test_a_body_that_finds_the_budget_spent_is_refused_until_it_comes_back(tmp_path):
    budget = 4 * MIB
    held = padded_json(METADATA_MEMBER, budget)
    probe = padded_json("", 64 << 10)  # no metadata: 422 once read whole
    # The held body waits for the probes as long as they take.
    settings = {"body_buffer_bytes": budget, "progress_timeout": 86400, "min_transfer_bytes": 0}
    with live_server(tmp_path, settings=settings) as server:
        outcomes = []

        def held_to_its_end():
            outcomes.append(hold_and_probe(server.port, held, probe))
            return status_of(outcomes[-1][1]) == 200
        assert eventually(held_to_its_end), outcomes[-1]
        refused, _ = outcomes[-1]
        assert is_refusal(refused), refused[:300]

        # What the finished body held is back: one of the same size passes.
        assert status_of(create(server.port, "later", padded_json(METADATA_MEMBER, budget))) == 200
        assert status_of(create(server.port, "probe", probe)) == 422
        assert sorted(server.get("/acq/list").json()["acquisitions"]) == ["held", "later"]


@contextlib.contextmanager
def memory_limit(pid, more):
    """Lets the process `pid` take at most `more` bytes of memory beyond what
    it has mapped for data now, until the block ends. Its heaps may have room
    that they mapped before, which counts already."""
    soft, hard = resource.prlimit(pid, resource.RLIMIT_DATA)
    resource.prlimit(pid, resource.RLIMIT_DATA, (status_kib(pid, "VmData") * 1024 + more, hard))
    try:
        yield
    finally:
        resource.prlimit(pid, resource.RLIMIT_DATA, (soft, hard))


def test_a_body_takes_memory_as_the_budget_grants_it_and_no_more_than_the_process_has(tmp_path):
    """Twenty bodies that each declare 60 MiB and send one byte cost what they
    sent, not what they declared: a process that may take 256 MiB more answers
    none of them with a failure. A body the process has no memory for is
    answered as one the budget has none for, a 503 with its line, not a bare 500."""
    declared = 60 * MIB
    with live_server(tmp_path) as server:
        assert status_of(create(server.port, "warm", padded_json("", 64 << 10))) == 422  # the threads have their heaps
        with memory_limit(server.pid, 256 * MIB):
            stalled = [socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) for _ in range(20)]
            try:
                for i, s in enumerate(stalled):
                    s.sendall(create_head(f"stalled{i}", declared) + b"{")
                for s in stalled:
                    s.shutdown(socket.SHUT_WR)  # the body breaks off: no reply is due
                replies = [reply_of(s) for s in stalled]
            finally:
                for s in stalled:
                    s.close()
            assert replies == [b""] * len(stalled), [r[:200] for r in replies if r]
        with memory_limit(server.pid, 40 * MIB):
            refused = create(server.port, "whole", padded_json("", declared))
        assert is_refusal(refused), refused[:300]
        assert status_of(create(server.port, "after", padded_json(METADATA_MEMBER, declared))) == 200


@pytest.mark.parametrize("expect_continue", [False, True], ids=["plain", "expect-continue"])
def test_a_json_body_declared_past_its_limit_is_refused_on_its_head(tmp_path, expect_continue):
    """A JSON body that declares 10 GiB is answered 413 while its client has
    sent no more than its head and a little of it, and its connection closes.
    None of the body budget went to it: a body that needs all of it passes
    beside the refused connection."""
    budget, too_long = MIB, b"Failed to buffer the request body: length limit exceeded"
    # A server that waited for the rest of the body would answer 408 soon after the client stops.
    settings = {"body_buffer_bytes": budget, "progress_timeout": 5}
    with live_server(tmp_path, settings=settings) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
            sent = create_head("huge", 10 << 30, expect_continue=expect_continue)
            if not expect_continue:
                sent += b"{" + b" " * (64 << 10)
            s.sendall(sent)
            received = b""
            while too_long not in received and (chunk := s.recv(65536)):
                received += chunk
            assert len(sent) < MIB
            assert status_of(received) == 413, received[:300]
            assert b"\r\nConnection: close\r\n" in received and received.endswith(too_long), received[:300]
            assert b"100 Continue" not in received
            assert status_of(create(server.port, "whole", padded_json(METADATA_MEMBER, budget))) == 200
            assert reply_of(s) == b""  # the server closed it after the reply
        assert server.get("/acq/list").json()["acquisitions"] == ["whole"]


def in_pieces(body, size=MIB):
    for at in range(0, len(body), size):
        yield body[at:at + size]


TOO_LONG = b"Failed to buffer the request body: length limit exceeded"


@pytest.mark.parametrize("size, body_of, settings, status, text", [
    ((64 << 20) + 10, lambda body: body, {}, 413, TOO_LONG),
    (96 << 20, in_pieces, {}, 413, TOO_LONG),
    (32 << 20, lambda body: body, {"body_buffer_bytes": MIB}, 503, OUT_OF_MEMORY),
], ids=["declared-413", "chunked-413", "budget-spent-503"])
def test_a_plain_client_that_sends_a_refused_body_whole_reads_its_answer(tmp_path, size, body_of, settings, status,
                                                                         text):
    """A client without "Expect: 100-continue" (http.client, as the route
    tests' own) sends the whole of a JSON body before it reads the reply. One
    that is refused (on its head past 64 MiB, once its chunks pass the limit,
    once the budget is spent) still gets to send all of it and then reads the
    refusal, not a broken pipe or a reset. Nothing is created."""
    body = padded_json(METADATA_MEMBER, size)
    with live_server(tmp_path, settings=settings) as server:
        for round_ in range(2):
            reply = server.request("POST", "/acq", query={"name": "big"}, body=body_of(body),
                                   headers={"Content-Type": "application/json"})
            assert (reply.status, reply.body) == (status, text), (round_, reply)
            assert reply.headers["connection"] == "close"
        assert server.get("/acq/list").json()["acquisitions"] == []


def test_a_client_that_declares_10_gib_and_sends_slowly_is_cut_off_after_its_413(tmp_path):
    """A client that is answered 413 on its head and goes on sending a little
    at a time, never pausing long, is read and dropped for the time a lingering
    connection is given in all (made short here), and then cut off. What it
    sent meanwhile never reached the body budget: a body that needs all of it
    passes while it lingers."""
    budget = MIB
    settings = {"body_buffer_bytes": budget, "_linger_limit": 1}
    with live_server(tmp_path, settings=settings) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
            s.sendall(create_head("huge", 10 << 30) + b"{")
            received = b""
            while TOO_LONG not in received and (chunk := s.recv(65536)):
                received += chunk
            assert status_of(received) == 413, received[:300]
            cut = threading.Event()
            sent = [0]

            def trickle():
                while not cut.is_set():
                    try:
                        sent[0] += s.send(b" " * 1024)
                    except OSError:
                        cut.set()
                    time.sleep(0.01)
            trickler = threading.Thread(target=trickle)
            trickler.start()
            try:
                assert status_of(create(server.port, "whole", padded_json(METADATA_MEMBER, budget))) == 200
                assert eventually(cut.is_set), f"still lingering after {sent[0]} bytes"
            finally:
                cut.set()
                trickler.join()
            assert reply_of(s) == b""
        assert server.get("/acq/list").json()["acquisitions"] == ["whole"]


def unsent(s):
    """Bytes written to `s` that its peer has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(s, termios.TIOCOUTQ, b"\0" * 4))[0]


def unread_at(port):
    """Bytes that have reached the server's ends of its connections at `port`
    on loopback and that it has not read yet."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sum(int(row[4].split(":")[1], 16) for row in rows if row[1] == local and row[3] == "01")


def test_slow_bodies_hold_what_they_sent_and_every_json_route_answers_beside_them(tmp_path):
    """Four clients declare JSON bodies of 64 MiB, as many as the default
    budget holds, send a little more than a MiB each and then wait (the least
    rate turned off, as if they trickled at it). They hold what they sent,
    not what they declared: small requests of every JSON route get their
    usual answers meanwhile, not a 503."""
    declared, sent = 64 * MIB, MIB + (64 << 10)
    body = padded_json(METADATA_MEMBER, declared)[:sent]
    settings = {"progress_timeout": 86400, "min_transfer_bytes": 0}
    with live_server(tmp_path, settings=settings) as server:
        slow = [socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) for _ in range(4)]
        try:
            for i, s in enumerate(slow):
                s.sendall(create_head(f"slow{i}", declared) + body)
            # The server has read every byte they sent.
            assert eventually(lambda: all(unsent(s) == 0 for s in slow) and unread_at(server.port) == 0)
            for i in range(3):
                small = create(server.port, f"small{i}", padded_json(METADATA_MEMBER, 4096))
                assert status_of(small) == 200, small[:300]
                assert server.put("/board/raw", json_body={"packages": ["00"]}).status == 409  # no board
                assert server.get("/board/raw", json_body={"packages": ["00"]}).status == 409
            assert all(not closed(s) for s in slow)
        finally:
            for s in slow:
                s.close()


def chunked_head(name):
    return (f"POST /acq?name={name} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()


def framed(name, body, framing):
    """A request of `body` in pieces of a MiB, with its length declared or in chunks."""
    yield create_head(name, len(body)) if framing == "declared" else chunked_head(name)
    for at in range(0, len(body), MIB):
        piece = body[at:at + MIB]
        yield piece if framing == "declared" else b"%x\r\n%b\r\n" % (len(piece), piece)
    if framing == "chunked":
        yield b"0\r\n\r\n"


@pytest.mark.parametrize("framing", ["declared", "chunked"])
def test_bodies_of_many_clients_take_the_budget_and_little_more_whatever_their_framing(tmp_path, framing):
    """Eight clients send JSON bodies of 12 to 31 MiB at once, three times
    over with other sizes, to a server whose budget for them is 64 MiB: its
    memory grows by the budget and a quarter of it at most, whether the
    bodies declare their length or come in chunks, and what one round freed
    does not stay with the process beside what the next one holds. Each body
    is read whole (422: no metadata) or refused."""
    budget, clients = 64 * MIB, 8
    with live_server(tmp_path, settings={"body_buffer_bytes": budget}) as server:
        assert status_of(create(server.port, "warm", padded_json("", 64 << 10))) == 422  # the threads have their heaps
        baseline = status_kib(server.pid, "VmRSS")
        reset_peak_rss(server.pid)
        for round_ in range(3):
            replies = [None] * clients

            def upload(i):
                body = padded_json("", MIB * (12 + (5 * i + 7 * round_) % 20) + 4321 * i)
                with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
                    with contextlib.suppress(OSError):  # a refused body's connection closes under the sender
                        for piece in framed(f"big{i}", body, framing):
                            s.sendall(piece)
                    replies[i] = reply_of(s)

            uploads = [threading.Thread(target=upload, args=(i,)) for i in range(clients)]
            for thread in uploads:
                thread.start()
            for thread in uploads:
                thread.join()
            for received in replies:
                assert status_of(received) == 422 or is_refusal(received), received[:300]
        growth = (status_kib(server.pid, "VmHWM") - baseline) / 1024
        kept = (status_kib(server.pid, "VmRSS") - baseline) / 1024

        assert growth < budget / MIB * 1.25, f"{clients} bodies of up to 31 MiB took {growth:.0f} MiB"
        assert kept < budget / MIB / 4, f"the bodies gone, the server kept {kept:.0f} MiB"
        # Every body has given its share back: one as large as the budget allows is read whole again.
        assert status_of(create(server.port, "after", padded_json(METADATA_MEMBER, 60 * MIB))) == 200
