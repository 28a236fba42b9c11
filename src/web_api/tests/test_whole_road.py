"""The whole road of an acquisition against a real server and a board on
loopback UDP: connect, set the data format, create an acquisition, choose it
as the output, stream events from the board while register reads are
answered, fetch the events back by index over HTTP and with `velloc`, and
delete the acquisition. Also what the data format and the shutdown do to that
road. These tests speak to every route group at once."""

import contextlib
import http.client
import json
import os
import re
import resource
import socket
import struct
import threading
import time
import urllib.parse

import pytest

import velloc
from kestrova_testsupport import DEADLINE, eventually
from link_helpers import PtyBoard
from live_server import LiveServer, receiver_of

METADATA = "params:\n  model: skellan\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"
EVENT_STOP = b"\xee\xff"
ANSWER_STOP = b"\xfa\xce"
UNKNOWN = {"error_id": 0, "message": "unknown error occurred"}


def ok_null(reply):
    assert reply.status == 200, reply
    assert reply.headers.get("content-type") == "application/json"
    assert reply.body == b"null"


def connect(server, board):
    """Connects the server to the board; the address the board sends to, a
    port the system chose for the receiver."""
    ok_null(server.put("/connection/udp", query={"board": "%s:%d" % board.address, "receiver": "127.0.0.1:0"}))
    return receiver_of(server)


def set_data_format(server, events=EVENT_STOP, answers=ANSWER_STOP, model="skellan"):
    ok_null(server.put("/server/data-format", query={"model": model, "events": events.hex(), "answers": answers.hex()}))


def new_output(server, name):
    ok_null(server.request("POST", "/acq", query={"name": name}, json_body={"metadata": METADATA}))
    ok_null(server.put("/acq/output", query={"name": name}))


def stored_count(server, name):
    path = os.path.join(server.root, name)
    return len(velloc.Acquisition(path)) if velloc.is_acquisition(path) else 0


def stored_events(server, name):
    acquisition = velloc.Acquisition(os.path.join(server.root, name))
    return [acquisition.raw_event(i)["rawdata"] for i in range(len(acquisition))]


# An event package is cut only once it is longer than the longest answer (16
# bytes with the stop word); shorter runs wait for more bytes.
PAD = bytes(range(0x10, 0x1F))


def event(number, size):
    """An event that holds neither stop word: its body never has 0xee or 0xfa."""
    body = bytes((number * 7 + i) % 0xE0 for i in range(size))
    return body + EVENT_STOP


def read_registers(server, commands):
    """GET /board/raw; a reply that came too late on a loaded machine is asked again."""
    for _ in range(20):
        reply = server.request("GET", "/board/raw", json_body={"packages": [c.hex() for c in commands]})
        if reply.status != 408:
            return reply
    return reply


def test_whole_road(server, board):
    receiver = connect(server, board)
    set_data_format(server)
    new_output(server, "road")
    assert server.get("/acq/output").json() == {"name": "road"}

    events = [event(n, size) for n, size in enumerate([15, 40, 100, 1000, 5000] * 9)]
    board.receiver = receiver

    # Register reads while the board streams, a third of the events at a time:
    # each answer carries the identifier the server stamped into its command.
    commands = [bytes([0xAD, register, 0, 0]) for register in range(1, 9)]
    third = len(events) // 3
    for part in range(3):
        batch = events[part * third:(part + 1) * third]
        streaming = threading.Thread(target=lambda batch=batch: [board.stream(e) for e in batch])
        streaming.start()
        before = len(board.commands)
        reply = read_registers(server, commands)
        streaming.join()
        assert reply.status == 200, reply
        assert reply.headers.get("content-type") == "application/json"
        answers = [bytes.fromhex(text) for text in reply.json()["packages"]]
        assert len(answers) == len(commands)
        sent = {c[1]: c for c in board.commands[before:]}
        for command, answer in zip(commands, answers):
            stamped = sent[command[1]]
            assert answer == bytes([0xAD, command[1], 0, 0, stamped[2], stamped[3]]) + ANSWER_STOP

    assert eventually(lambda: stored_count(server, "road") >= len(events))
    assert stored_events(server, "road") == events
    shown = server.get("/acq/show", query={"name": "road", "len": 1, "chunk_count": 1})
    assert shown.status == 200, shown
    assert shown.json()["len"] == len(events)

    # By index over HTTP and with velloc, byte for byte, in stream order.
    acquisition = velloc.Acquisition(os.path.join(server.root, "road"))
    for index, expected in enumerate(events):
        reply = server.get("/acq/event", query={"acquisition": "road", "index": index})
        assert reply.status == 200, reply
        assert reply.headers.get("content-type") == "application/octet-stream"
        assert reply.body == expected == acquisition.raw_event(index)["rawdata"]
    past = server.get("/acq/event", query={"acquisition": "road", "index": len(events)})
    assert (past.status, past.json()) == (400, {"error_id": 10, "message": "event index out of bounds"})

    # Deleting the output acquisition stops its writer first.
    ok_null(server.request("DELETE", "/acq", query={"name": "road"}))
    assert not os.path.exists(os.path.join(server.root, "road"))
    assert server.get("/acq/output").json() == {"name": None}
    assert "road" not in server.get("/acq/list").json()["acquisitions"]
    ok_null(server.put("/connection/disconnect"))


def stream_and_collect(server, board, receiver, name, events):
    board.stream(b"".join(events), receiver=receiver)
    assert eventually(lambda: stored_count(server, name) >= len(events))
    return stored_events(server, name)


def test_data_format_cuts_the_board_stream(server, board):
    """Events are cut with the configured stop word; a refused configuration
    leaves the earlier one working; the last one wins."""
    receiver = connect(server, board)

    new_output(server, "first")
    ok_null(server.put("/server/data-format", query={"model": "skellan", "events": "eEfF", "answers": "FACE"}))
    events = [PAD + b"\x01\x02\xee\xff", PAD + b"\xee\xee\xff", b"\xff" * 3000 + b"\xee\xff"]
    assert stream_and_collect(server, board, receiver, "first", events) == events

    refused = server.put("/server/data-format", query={"model": "skellan", "events": "eee", "answers": "face"})
    assert refused.status == 400
    new_output(server, "second")
    more = [PAD + b"\x05\xee\xff", PAD + b"\xee\xff"]
    assert stream_and_collect(server, board, receiver, "second", more) == more

    set_data_format(server, events=b"\x0d\x0a")
    set_data_format(server, events=b"\x00")
    new_output(server, "third")
    last = [PAD + b"\x07\x00", PAD + b"\x0d\x0a\x08\x00"]
    assert stream_and_collect(server, board, receiver, "third", last) == last


def numbered_event(number, size):
    """An event of `size` bytes before the stop word whose first 3 bytes carry
    its number; it holds neither stop word (no byte is 0xee or 0xfa or above)."""
    digits = bytes((number // 0xE0 ** k) % 0xE0 for k in (2, 1, 0))
    return digits + bytes((number + i) % 0xE0 for i in range(size - 3)) + EVENT_STOP


def number_of(event):
    return (event[0] * 0xE0 + event[1]) * 0xE0 + event[2]


def events_counted_lost(server):
    """The events that the server's WARN lines count as lost."""
    return sum(int(n) for n in re.findall(r" WARN .*events_lost=(\d+)", server.console_text()))


def cut_by_clears(sent, stored):
    """The numbers of the stored events that are whole, in stored order, and
    for each stored event that is not: the number of the event a clear cut,
    whose rest it begins, how many bytes of that event the clear threw away,
    and whether the rest, too short to be cut on its own, joined the next
    event whole."""
    whole, cut = [], []
    for body in stored:
        number = number_of(body)
        if number < len(sent) and sent[number] == body:
            whole.append(number)
            continue
        after = whole[-1] + 1 if whole else 0
        for k in range(after, len(sent)):
            if len(body) < len(sent[k]) and sent[k].endswith(body):
                cut.append((k, len(sent[k]) - len(body), False))
                break
            joined = k + 1 < len(sent) and body.endswith(sent[k + 1])
            rest = body[:len(body) - len(sent[k + 1])] if joined else b""
            if rest and sent[k].endswith(rest) and len(rest) < len(sent[k]):
                cut.append((k, len(sent[k]) - len(rest), True))
                break
        else:
            raise AssertionError("a stored event that is neither whole nor the rest of one: %r" % body)
    return whole, cut


def clear_lines(server):
    """The bytes and events that each WARN line of a clear counts, in order."""
    return [(int(b), int(e)) for b, e in re.findall(
        r" WARN .*a clear of the buffers threw away.*bytes_dropped=(\d+).*events_lost=(\d+)", server.console_text())]


def test_clears_while_the_board_streams_count_what_they_throw_away(server, board):
    """A board left half an event (or an answer) in the buffers, paused; a
    clear, then the next run's three events: all three are stored, and the
    clear's WARN line counts the half as one event lost (an answer as none).
    Then PUT /connection/clear again and again while the board streams
    numbered events of 17 to 200 bytes in datagrams that split them anywhere:
    every event sent is stored whole, once, in order, or counted in a WARN
    line, unless a clear cut it so early that it may have been an answer (15
    bytes or fewer) and left more than 16 bytes of it: the bytes after a clear
    are cut afresh, so the rest of the event it cut is stored as an event of
    its own, or, shorter than 17 bytes, is thrown away with it, counted, and
    joins no event; the rest of a stop word that the clear split is thrown
    away with it."""
    receiver = connect(server, board)
    set_data_format(server)
    new_output(server, "afresh")
    board.receiver = receiver
    expected = []
    for first, in_flight, counted in ((1, numbered_event(1000, 298)[:150], 1), (10, b"\xad\x01\x00\x00", 0)):
        board.stream(numbered_event(first, 40) + in_flight)
        expected.append(numbered_event(first, 40))
        assert eventually(lambda: stored_count(server, "afresh") == len(expected))  # the loop holds the rest
        ok_null(server.put("/connection/clear"))
        run = [numbered_event(first + k, 20 + 60 * k) for k in (1, 2, 3)]
        board.stream(b"".join(run))
        expected += run
        assert eventually(lambda: stored_count(server, "afresh") >= len(expected))
        assert stored_events(server, "afresh") == expected
        assert clear_lines(server)[-1] == (len(in_flight), counted)

    lost_before = events_counted_lost(server)
    new_output(server, "cleared")
    board.receiver = receiver
    sent = []
    pieces = []
    stopped = threading.Event()

    def stream():
        pending = b""
        while not stopped.is_set() or pending:
            while not stopped.is_set() and len(pending) < 400:
                sent.append(numbered_event(len(sent), 15 + len(sent) * 37 % 186))
                pending += sent[-1]
            piece = 20 + len(pieces) * 53 % 230
            board.stream(pending[:piece])
            pending = pending[piece:]
            pieces.append(piece)
            time.sleep(0.0005)  # paced, so that the socket's buffer keeps up

    def streamed_more(count):
        before = len(pieces)
        assert eventually(lambda: len(pieces) >= before + count)

    streaming = threading.Thread(target=stream)
    streaming.start()
    try:
        for _ in range(10):
            streamed_more(40)
            ok_null(server.put("/connection/clear"))
        streamed_more(40)
    finally:
        stopped.set()
        streaming.join()

    def last_stored():
        count = stored_count(server, "cleared")
        acquisition = velloc.Acquisition(os.path.join(server.root, "cleared")) if count else None
        return number_of(acquisition.raw_event(count - 1)["rawdata"]) if count else None

    assert eventually(lambda: last_stored() == len(sent) - 1), \
        (stored_count(server, "cleared"), events_counted_lost(server), len(sent), kernel_drops(receiver[1]))
    whole, cut = cut_by_clears(sent, stored_events(server, "cleared"))
    assert whole == sorted(set(whole))  # each once, in order
    assert len(cut) <= 10  # one rest at most for each clear
    assert not any(joined for _, _, joined in cut), cut
    # Events not stored whole that no line counts: cut with a head an answer
    # could have been (with its stop word at most 16 bytes).
    uncounted = sum(head + len(ANSWER_STOP) <= 16 for _, head, _ in cut)
    counted = events_counted_lost(server) - lost_before
    assert counted == len(sent) - len(whole) - uncounted, (cut, kernel_drops(receiver[1]))


def lost_event_lines(server):
    """The server's WARN lines that drop a package's bytes with the one event it was."""
    return [line for line in server.console_text().splitlines() if " WARN " in line and "events_lost=1" in line]


@pytest.mark.parametrize("link", ["udp", "serial"])
@pytest.mark.parametrize("road", ["disconnect and connect", "connect alone"])
def test_a_links_end_drops_the_event_it_cut(server, board, link, road):
    """The board sends events 1 and 2 and the first 40 bytes of event 3; the
    link goes (a disconnect and a connect, or a connect alone) and the board
    sends events 4 and 5 on the next. Event 3 is dropped and counted in one
    WARN line; its head never joins event 4."""
    events = [event(n, 60) for n in range(1, 6)]
    lines = [PtyBoard()] if link == "serial" else []

    def open_link():
        if link == "udp":
            board.receiver = connect(server, board)
            return board.stream
        if road == "connect alone":  # the open line holds its port for exclusive use
            lines.append(PtyBoard())
        ok_null(server.put("/connection/serial", query={"port": lines[-1].port}))
        return lines[-1].write

    try:
        set_data_format(server)
        new_output(server, "cut")
        send = open_link()
        send(events[0] + events[1] + events[2][:40])
        assert eventually(lambda: stored_count(server, "cut") >= 2)
        if road == "disconnect and connect":
            ok_null(server.put("/connection/disconnect"))
        send = open_link()
        send(events[3] + events[4])
        assert eventually(lambda: stored_count(server, "cut") >= 4)
        assert stored_events(server, "cut") == [events[0], events[1], events[3], events[4]]
        assert eventually(lambda: len(lost_event_lines(server)) >= 1)
        assert ["bytes_dropped=40" in line for line in lost_event_lines(server)] == [True]
    finally:
        for line in lines:
            line.close()


def udp_socket_row(port):
    """The fields of the IPv4 UDP socket at `port` in /proc/net/udp, or None."""
    with open("/proc/net/udp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == port:
                return fields
    return None


def kernel_drops(port):
    """The datagrams the kernel dropped on the IPv4 UDP socket at `port` for
    want of room in its buffer."""
    fields = udp_socket_row(port)
    return int(fields[-1]) if fields else 0


def queued_on(port):
    """The bytes waiting on the IPv4 UDP socket at `port` for its reader."""
    fields = udp_socket_row(port)
    return int(fields[4].split(":")[1], 16) if fields else 0


def dropping_lines(server):
    """The server's lines that drop or count anything of the board's stream."""
    return [line for line in server.console_text().splitlines()
            if (" WARN " in line or " ERROR " in line) and ("dropp" in line.lower() or "events_lost=" in line)]


def switch_to_the_same_board(server, board, receiver):
    """PUT /connection/udp with the open link's own receiver and board."""
    ok_null(server.put("/connection/udp", query={"board": "%s:%d" % board.address, "receiver": "%s:%d" % receiver}))
    assert receiver_of(server) == receiver


def event_with_answer_stop(number, size, at):
    """An event whose body holds the answer stop word at byte `at`, too far
    in to end an answer."""
    body = bytearray(event(number, size)[:-len(EVENT_STOP)])
    body[at:at + len(ANSWER_STOP)] = ANSWER_STOP
    return bytes(body) + EVENT_STOP


# Where same-board switches fall in the board's stream: the events, the stream
# offsets at which the switches come (each once the server has read every byte
# before it), and the stream bytes per datagram.
SAME_BOARD_SWITCHES = {
    "nothing sent yet": ([event(n, 60) for n in range(2)], [0], 1456),
    "at an event boundary": ([event(n, 60) for n in range(3)], [62], 1456),
    "inside the event stop word": ([event(n, 60) for n in range(4)], [2 * 62 - 1], 1456),
    "before an answer stop word inside an event body":
        ([event(0, 60), event_with_answer_stop(1, 120, 60), event(2, 60)], [62 + 30], 1456),
    "20 times, 40-byte events in 39-byte datagrams":
        ([event(n, 38) for n in range(25)], [39 * k for k in range(1, 21)], 39),
}


@pytest.mark.parametrize("where", SAME_BOARD_SWITCHES)
def test_a_switch_to_the_same_board_is_seamless(server, board, where):
    """A connect to the open link's own receiver and board lets the new link
    read on in the same socket and the same byte stream: the old reader's last
    bytes come before the new reader's first, and the events are cut as if
    nothing happened, wherever the switch falls: every event stored whole,
    once, in order, nothing dropped or counted."""
    events, switches, datagram = SAME_BOARD_SWITCHES[where]
    receiver = connect(server, board)
    set_data_format(server)
    new_output(server, "switched")
    board.receiver = receiver
    stream = b"".join(events)
    sent = 0
    for point in switches + [len(stream)]:
        for at in range(sent, point, datagram):
            board.stream(stream[at:min(at + datagram, point)])
        sent = point
        if point == len(stream):
            break
        assert eventually(lambda: queued_on(receiver[1]) == 0)  # the old reader took it all
        switch_to_the_same_board(server, board, receiver)

    assert eventually(lambda: stored_count(server, "switched") + events_counted_lost(server) >= len(events))
    assert kernel_drops(receiver[1]) == 0
    assert stored_events(server, "switched") == events
    assert dropping_lines(server) == []


def test_a_connect_to_the_open_links_receiver_replaces_it_while_the_board_streams(server, board):
    """PUT /connection/udp again and again with the open link's own receiver
    address and board while the board streams numbered events of 40 bytes in
    datagrams of 39, so that the switches fall anywhere in an event, its stop
    word included: every connect is answered 200 and keeps the receiver, and
    the new link reads on in the same socket and the same byte stream. Every
    event is stored whole, once, in order; nothing is dropped or counted."""
    receiver = connect(server, board)
    set_data_format(server)
    new_output(server, "same")
    board.receiver = receiver
    sent = []
    datagrams = []
    stopped = threading.Event()

    def stream():
        pending = b""
        while not stopped.is_set() or pending:
            while not stopped.is_set() and len(pending) < 39:
                sent.append(numbered_event(len(sent), 38))
                pending += sent[-1]
            board.stream(pending[:39])
            pending = pending[39:]
            datagrams.append(len(datagrams))
            time.sleep(0.0001)  # paced, so that the socket's buffer keeps up

    def streamed_more(count):
        before = len(datagrams)
        assert eventually(lambda: len(datagrams) >= before + count)

    streaming = threading.Thread(target=stream)
    streaming.start()
    try:
        for _ in range(20):
            streamed_more(25)
            switch_to_the_same_board(server, board, receiver)
        streamed_more(25)
    finally:
        stopped.set()
        streaming.join()

    assert eventually(lambda: stored_count(server, "same") + events_counted_lost(server) >= len(sent))
    assert kernel_drops(receiver[1]) == 0  # a datagram lost on the way would cut the stream unseen
    stored = stored_events(server, "same")
    assert [number_of(body) for body in stored] == list(range(len(sent)))
    assert stored == sent
    assert dropping_lines(server) == []


@contextlib.contextmanager
def no_descriptor_left(pid):
    """Lowers the limit on open descriptors of the process `pid` to the lowest
    number it has free, so that it can open none; the old limit comes back
    afterwards."""
    def lowest_free():
        taken = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
        return next(n for n in range(len(taken) + 1) if n not in taken)

    saved = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    try:
        def lowered():  # a descriptor closed meanwhile leaves a lower number free
            limit = lowest_free()
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, saved[1]))
            return lowest_free() == limit
        assert eventually(lowered)
        yield
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)


def test_a_connect_to_the_open_links_receiver_with_no_descriptor_left_keeps_the_link(server, board):
    """The new link would read the open link's socket under a descriptor of
    its own: with none left, the connect is refused and the open link stays,
    described as before and storing the board's events."""
    receiver = connect(server, board)
    set_data_format(server)
    new_output(server, "kept")
    board.receiver = receiver
    events = [event(n, 100) for n in range(6)]
    board.stream(b"".join(events[:3]))
    assert eventually(lambda: stored_count(server, "kept") >= 3)

    query = urllib.parse.urlencode({"board": "%s:%d" % board.address, "receiver": "%s:%d" % receiver})
    client = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    try:
        # A connection the server has taken up before its descriptors run out.
        client.request("GET", "/connection/info")
        info = json.loads(client.getresponse().read())
        with no_descriptor_left(server.pid):
            client.request("PUT", "/connection/udp?" + query)
            reply = client.getresponse()
            body = json.loads(reply.read())
    finally:
        client.close()
    assert (reply.status, body) == (400, {"error_id": 5, "message": "failed to open a connection"})
    assert server.get("/connection/info").json() == info
    board.stream(b"".join(events[3:]))
    assert eventually(lambda: stored_count(server, "kept") >= len(events))
    assert stored_events(server, "kept") == events


def test_shutdown_releases_the_board_link(server, board):
    receiver = connect(server, board)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        with pytest.raises(OSError):
            taken.bind(receiver)

    reply = server.put("/server/shutdown")
    assert (reply.status, reply.body) == (200, b"")

    def receiver_free():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(receiver)
            except OSError:
                return False
            return True
    assert eventually(receiver_free)


def stop_while_streaming(server, board, receiver, stop):
    """Streams events into the output "kept" until the server has taken them
    all, then calls `stop()` while the board keeps streaming, so that the writer
    never idles long enough to finalise the chunk by itself. Returns what
    `stop()` returned, the events and the further events the board sent."""
    events = [event(n, size) for n, size in enumerate([15, 40, 100, 1000, 5000] * 20)]
    board.stream(b"".join(events), receiver=receiver)
    # The answer follows the events in the board's stream: once it is back,
    # the server has taken every event.
    assert read_registers(server, [bytes([0xAD, 1, 0, 0])]).status == 200

    stopped = threading.Event()
    filler = []

    def stream_filler():
        while not stopped.is_set():
            filler.append(event(len(events) + len(filler), 200))
            board.stream(filler[-1])
            time.sleep(0.001)  # paced, so that the board's datagrams are not dropped on the way
    streaming = threading.Thread(target=stream_filler)
    streaming.start()
    try:
        outcome = stop()
    finally:
        stopped.set()
        streaming.join()
    return outcome, events, filler


def assert_finalised_with(root, events, filler):
    """The output "kept" holds every event the server took, then whole further
    events in order, and its chunk is finalised."""
    acquisition = velloc.Acquisition(os.path.join(root, "kept"))
    stored = [acquisition.raw_event(i)["rawdata"] for i in range(len(acquisition))]
    assert stored[:len(events)] == events
    later = iter(filler)
    assert all(item in later for item in stored[len(events):])  # whole filler events, in order
    # The ".bin" is cut back to the end of the last event in the index
    # (entries of 32-bit offset and length).
    with open(os.path.join(root, "kept", "0.idx"), "rb") as index:
        offset, length = struct.unpack("<II", index.read()[-8:])
    assert os.path.getsize(os.path.join(root, "kept", "0.bin")) == offset + length


def test_interpreter_exit_stops_a_running_server(tmp_path, board):
    """A server still referenced when its interpreter exits is stopped as
    stop() would: the chunk is finalised with every event the server took."""
    root = tmp_path / "root"
    root.mkdir()
    live = LiveServer(root, tmp_path / "data-home", stop_at_end=False).start()
    try:
        receiver = connect(live, board)
        set_data_format(live)
        new_output(live, "kept")
        # The board keeps streaming as the interpreter exits.
        status, events, filler = stop_while_streaming(live, board, receiver, live.stop)
    finally:
        live.stop()
    assert status == 0
    assert_finalised_with(live.root, events, filler)


def write_acquisition(root, name):
    os.makedirs(os.path.join(root, name))
    with open(os.path.join(root, name, "metadata.yml"), "w") as f:
        f.write(METADATA)


# Every route that asks a worker gives up on a stopped one with Unknown and an
# ERROR line, after the workers' reply limit.
AFTER_SHUTDOWN = [
    ("PUT", "/server/data-format", {"model": "m", "events": "ee", "answers": "ff"}, None),
    ("GET", "/acq/output", None, None),
    ("PUT", "/acq/output", {"name": "kept"}, None),
    ("PUT", "/connection/udp", {"board": "127.0.0.1:9", "receiver": "127.0.0.1:0"}, None),
    ("PUT", "/connection/disconnect", None, None),
    ("GET", "/connection/info", None, None),
    ("PUT", "/board/raw", None, {"packages": ["ad010000"]}),
    ("GET", "/board/raw", None, {"packages": ["ad010000"]}),
]


@pytest.mark.parametrize("method, path, query, body", AFTER_SHUTDOWN,
                         ids=[method + " " + path for method, path, _, _ in AFTER_SHUTDOWN])
def test_worker_route_after_shutdown(server, method, path, query, body):
    write_acquisition(server.root, "kept")
    assert server.put("/server/shutdown").status == 200
    reply = server.request(method, path, query=query, json_body=body)
    assert reply.status == 500, reply
    assert reply.json() == UNKNOWN
    assert eventually(lambda: any("ERROR" in line and "unknown error occurred" in line
                                  for line in server.console_text().splitlines()))


def test_routes_without_workers_after_shutdown(server):
    write_acquisition(server.root, "kept")
    assert server.put("/server/shutdown").status == 200
    assert server.get("/acq/list").json() == {"acquisitions": ["kept"]}
    shown = server.get("/acq/show", query={"name": "kept", "len": 1})
    assert (shown.status, shown.json()["len"]) == (200, 0)
    assert server.get("/server/debug-info").status == 200
