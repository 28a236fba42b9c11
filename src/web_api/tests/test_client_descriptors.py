"""Clients that hold files open for as long as they like (uploads that stall,
readers that never read) against a server with few descriptors: what they
take must never be what the board's road to the disk needs."""

import json
import os
import re
import select
import socket
import threading
import time

from kestrova_testsupport import DEADLINE, eventually
from live_server import LiveServer, more_descriptors
from test_hostile_clients import closed_by_server
from test_whole_road import METADATA, connect, event, new_output, set_data_format, stored_count, stored_events

DESCRIPTORS = 1024
ITEM = "/acq/misc-data?acquisition=items&type=readout_metadata"
OUT_OF_DESCRIPTORS = b"HTTP/1.1 503 "
NO_DESCRIPTOR_FREE = {"error_id": 14, "message": "the server has run out of file descriptors or memory; try again later"}


class SlowClients:
    """Connections that each start a request on a file and then hold it: an
    upload that announces more than it sends, or a reader whose receive window
    is a few KiB and who never reads. `heard` maps each connection to the
    first bytes the server sent it (a reply, or "100 Continue" once the upload
    is taken up)."""

    def __init__(self, port):
        self.port = port
        self.sockets = []
        self.heard = {}
        self._poll = select.poll()

    def upload(self):
        s = self._open()
        s.sendall(f"PUT {ITEM} HTTP/1.1\r\nHost: x\r\nContent-Length: {1 << 30}\r\n"
                  "Expect: 100-continue\r\n\r\n".encode())

    def read(self):
        s = self._open(receive_buffer=4096)
        s.sendall(f"GET {ITEM} HTTP/1.1\r\nHost: x\r\n\r\n".encode())

    def _open(self, receive_buffer=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer is not None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(DEADLINE)
        s.connect(("127.0.0.1", self.port))
        self.sockets.append(s)
        self._poll.register(s, select.POLLIN)
        return s

    def listen(self):
        """Takes note of what the server has begun to send."""
        by_fd = {s.fileno(): s for s in self.sockets}
        for fd, _ in self._poll.poll(0):
            self._poll.unregister(fd)
            self.heard[by_fd[fd]] = by_fd[fd].recv(4096, socket.MSG_PEEK)

    def settled(self):
        """Whether every one has heard from the server or waits in its listen
        queue: none is being taken up any longer, and those taken up hold
        what they asked for (an upload is taken up with "100 Continue")."""
        self.listen()
        return len(self.heard) + queued(self.port) == len(self.sockets)

    def close(self):
        for s in self.sockets:
            s.close()


def queued(port):
    """The connections that wait in the listen queue of the socket listening at `port` on loopback."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[3] == "0A":  # listening
                return int(fields[4].split(":")[1], 16)
    raise RuntimeError(f"nothing listens at {port}")


def failed_chunk_opens(server):
    return server.console_text().count("Failed to open next chunk file")


class PatientClient:
    """A connection taken up before the others, whose first request (it
    creates an acquisition) waits for the last byte of its body; with that
    byte it sends `requests` (raw, the last one closing the connection)."""

    BODY = json.dumps({"metadata": METADATA}).encode()

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.socket.sendall(f"POST /acq?name=patient HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            f"Content-Length: {len(self.BODY)}\r\nExpect: 100-continue\r\n\r\n".encode())
        assert self.socket.recv(4096).startswith(b"HTTP/1.1 100 ")
        self.socket.sendall(self.BODY[:-1])

    def then(self, requests):
        """The replies to its first request and to `requests`: (status, body) each."""
        self.socket.sendall(self.BODY[-1:] + b"".join(requests))
        received = b""
        while chunk := self.socket.recv(65536):
            received += chunk
        replies = []
        while received:
            head, rest = received.split(b"\r\n\r\n", 1)
            length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
            replies.append((int(head.split(b" ")[1]), rest[:length]))
            received = rest[length:]
        return replies

    def close(self):
        self.socket.close()


def request_bytes(method, target, last=False):
    return (f"{method} {target} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
            + ("Connection: close\r\n" if last else "") + "\r\n").encode()


def test_clients_holding_files_never_take_the_descriptors_of_the_board_road(tmp_path, board):
    (tmp_path / "root").mkdir()
    # No least transfer rate: the slow clients hold their files for as long as the test needs.
    server = LiveServer(tmp_path / "root", tmp_path / "data-home", descriptors=DESCRIPTORS,
                        settings={"min_transfer_bytes": 0}).start()
    clients = SlowClients(server.port)
    patient = None
    try:
        receiver = connect(server, board)
        set_data_format(server)
        assert server.request("POST", "/acq", query={"name": "items"}, json_body={"metadata": METADATA}).status == 200
        # Larger than what the kernel buffers on both ends of a slow reader's connection.
        item = os.urandom(1 << 20) * 32
        assert server.put("/acq/misc-data", query={"acquisition": "items", "type": "readout_metadata"},
                          body=item).status == 200
        new_output(server, "road")  # no chunk opens before the first event
        patient = PatientClient(server.port)

        with more_descriptors(1040):
            for _ in range(520):
                clients.upload()
            for _ in range(520):
                clients.read()
            assert eventually(clients.settled)
            # The server leaves the clients it has no place for in its listen
            # queue, or tells a few at a time that it has none.
            refused = any(first.startswith(OUT_OF_DESCRIPTORS) for first in clients.heard.values())
            assert queued(server.port) > 0 or refused, "1,040 clients holding files should not all fit in 1,024 descriptors"

            events = [event(n, 200) for n in range(1000)]
            for start in range(0, len(events), 100):
                board.stream(b"".join(events[start:start + 100]), receiver=receiver)
                assert eventually(lambda: stored_count(server, "road") >= start + 100 or failed_chunk_opens(server))
            assert failed_chunk_opens(server) == 0
            assert stored_count(server, "road") == len(events)

            # Every client was taken up or told why not; none was closed
            # before its request was read.
            clients.listen()
            for first in clients.heard.values():
                assert first.startswith((b"HTTP/1.1 100 ", b"HTTP/1.1 200 ", OUT_OF_DESCRIPTORS)), first
            # A request that needs a file or a directory meanwhile (the
            # patient's own first: it creates an acquisition) is served in the
            # place of clients that were told 503 and only wait now, or is
            # told that descriptors ran out: never that what exists does not.
            replies = patient.then([request_bytes("GET", ITEM), request_bytes("GET", "/acq/event?acquisition=road&index=0"),
                                    request_bytes("PUT", ITEM, last=True)])
            served = [(200, b"null"), (200, item), (200, stored_events(server, "road")[0]), (200, b"null")]
            assert len(replies) == len(served)
            for (status, body), answer in zip(replies, served):
                assert (status, body) == answer or (status == 503 and json.loads(body) == NO_DESCRIPTOR_FREE), (
                    status, body[:200])

        clients.close()
        clients = SlowClients(server.port)
        assert stored_events(server, "road") == events
        assert server.get("/acq/list").status == 200
        assert server.get(ITEM).status == 200
    finally:
        clients.close()
        if patient is not None:
            patient.close()
        assert server.stop() == 0


def hold_every_place(port, most):
    """Connections that each begin a request body and never finish it (with
    no least transfer rate, none gives up its place, to a newcomer or to a
    request that needs files), opened until the server answers one that it
    has no place for (503): from then on clients hold every descriptor they
    may. Waits until none is left in the listen queue."""
    held = []
    answered = select.poll()
    # The server takes connections up on threads of its own: on a busy
    # machine the client can open many more before the first is answered, so
    # opening stops at `most`, and the answer is waited for afterwards.
    while not answered.poll(0) and len(held) < most:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=DEADLINE))
        held[-1].sendall(f"POST /acq?name=held-{len(held)} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         "Content-Length: 1000\r\n\r\n{".encode())
        answered.register(held[-1], select.POLLIN)
    assert eventually(lambda: answered.poll(0)), f"{most} connections should not all fit"
    assert eventually(lambda: queued(port) == 0)
    return held


# What the routes that open directories answer while clients hold every
# descriptor they may. The output is the board's road: what choosing it opens
# is the storage worker's, never a client's.
SPENT = (503, NO_DESCRIPTOR_FREE)
DIRECTORY_ROUTES = [
    ("GET", "/acq/list", SPENT),
    ("GET", "/acq/show?name=kept&metadata=1&len=1&total_size=1", SPENT),
    ("GET", "/acq/show-all?len=1&total_size=1", SPENT),
    ("PUT", "/acq/move?source_name=kept&dest_name=moved", SPENT),
    ("DELETE", "/acq?name=kept", SPENT),
    ("GET", "/server/debug-info", SPENT),  # it sizes every acquisition
    ("GET", "/acq/output", (200, {"name": None})),
    ("PUT", "/acq/output?name=road", (200, None)),
]


def test_directory_routes_take_their_descriptors_from_what_clients_may_hold(tmp_path, board):
    root = tmp_path / "root"
    root.mkdir()
    # No least transfer rate: the patient's unfinished body keeps its place.
    server = LiveServer(root, tmp_path / "data-home", descriptors=256, settings={"min_transfer_bytes": 0}).start()
    held = []
    patient = None
    try:
        receiver = connect(server, board)
        set_data_format(server)
        for name in ("kept", "road"):
            assert server.request("POST", "/acq", query={"name": name}, json_body={"metadata": METADATA}).status == 200
        (root / "kept" / "sub").mkdir()
        patient = PatientClient(server.port)

        with more_descriptors(256):
            held = hold_every_place(server.port, most=256)
            requests = [request_bytes(method, target) for method, target, _ in DIRECTORY_ROUTES[:-1]]
            replies = patient.then(requests + [request_bytes(*DIRECTORY_ROUTES[-1][:2], last=True)])
            # The patient's own request, which creates an acquisition, first.
            assert [(status, json.loads(body)) for status, body in replies] == [SPENT] + [
                expected for _, _, expected in DIRECTORY_ROUTES]

            events = [event(n, 200) for n in range(300)]
            for start in range(0, len(events), 100):
                board.stream(b"".join(events[start:start + 100]), receiver=receiver)
                assert eventually(lambda: stored_count(server, "road") >= start + 100 or failed_chunk_opens(server))
            assert failed_chunk_opens(server) == 0

        for s in held:
            s.close()
        held = []
        assert stored_events(server, "road") == events
        # Nothing was made, moved or removed, not even in part.
        assert sorted(p.name for p in root.iterdir()) == ["kept", "road"]
        assert sorted(p.name for p in (root / "kept").iterdir()) == ["metadata.yml", "sub"]
        # Once clients let go, the routes work again.
        assert sorted(server.get("/acq/list").json()["acquisitions"]) == ["kept", "road"]
    finally:
        for s in held:
            s.close()
        if patient is not None:
            patient.close()
        assert server.stop() == 0


# ---- transfers that keep the least rate -------------------------------------

# A least rate of 512 bytes a second, measured over windows of 2 s; each upload
# sends a piece every PACE seconds, 1 KiB (eight times the least rate) or, for
# the fast one, 40 KiB (160 KiB a second). What they send is a board command
# list (none) padded with blanks: it holds no file, only its connection.
KEEPING_UP = {"rate_window": 2.0, "min_transfer_bytes": 1024}
PACE = 0.25
PIECES = 24


class PacedUpload:
    """An upload that sends a piece of its body each time it is stepped,
    until its body is sent or the server has answered or closed; `received`
    is what the server sent it by then."""

    def __init__(self, port, piece):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.socket.sendall(f"PUT /board/raw HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            f"Content-Length: {piece * PIECES}\r\nConnection: close\r\n\r\n".encode())
        self.piece = piece
        self.body = b'{"packages": []}'.ljust(piece * PIECES)
        self.received = b""
        self.ended = False

    def step(self):
        self.listen()
        if self.ended or not self.body:
            return
        try:
            self.socket.sendall(self.body[:self.piece])
            self.body = self.body[self.piece:]
        except OSError:
            self.end()

    def listen(self):
        while not self.ended and select.select([self.socket], [], [], 0)[0]:
            try:
                chunk = self.socket.recv(65536)
            except OSError:
                chunk = b""
            self.received += chunk
            if not chunk or b"\r\n\r\n" in self.received:
                self.end()

    def end(self):
        self.ended = True
        self.socket.close()


class Pacer:
    """Steps every upload it was given once every PACE seconds, on a thread of
    its own; a step that comes late is made at once."""

    def __init__(self):
        self.uploads = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def add(self, upload):
        with self._lock:
            self.uploads.append(upload)
        return upload

    def all_ended(self):
        with self._lock:
            return all(upload.ended for upload in self.uploads)

    def answered(self, prefix):
        with self._lock:
            return [upload for upload in self.uploads if upload.received.startswith(prefix)]

    def _run(self):
        next_step = time.monotonic()
        while not self._stop.is_set():
            with self._lock:
                for upload in self.uploads:
                    upload.step()
            next_step += PACE
            self._stop.wait(max(0.0, next_step - time.monotonic()))

    def close(self):
        self._stop.set()
        self._thread.join()
        with self._lock:
            for upload in self.uploads:
                if not upload.ended:
                    upload.end()


class Newcomers:
    """Another upload every 20 ms, on a thread of its own, until closed."""

    def __init__(self, port, pacer):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(port, pacer), daemon=True)
        self._thread.start()

    def _run(self, port, pacer):
        while not self._stop.wait(0.02):
            pacer.add(PacedUpload(port, 1 << 10))

    def close(self):
        self._stop.set()
        self._thread.join()


def test_uploads_that_keep_the_least_rate_are_not_cut_to_make_room(tmp_path):
    """Uploads at eight times the least rate hold every place clients may
    have, one fast one among them, while more of them keep coming: none is
    closed for a newcomer, however idle it is for a moment after a window of
    the rate begins. Newcomers are told 503 instead."""
    (tmp_path / "root").mkdir()
    server = LiveServer(tmp_path / "root", tmp_path / "data-home", descriptors=192, settings=KEEPING_UP).start()
    pacer = Pacer()
    newcomers = None
    try:
        fast = pacer.add(PacedUpload(server.port, 40 << 10))
        # The server takes connections up on threads of its own: the opening
        # stops at a bound, and the first refusal is waited for afterwards.
        for _ in range(96):
            if pacer.answered(b"HTTP/1.1 503 "):
                break
            pacer.add(PacedUpload(server.port, 1 << 10))
        assert eventually(lambda: pacer.answered(b"HTTP/1.1 503 ")), "96 uploads should not all fit"
        assert eventually(lambda: queued(server.port) == 0)

        first = list(pacer.uploads)
        newcomers = Newcomers(server.port, pacer)
        assert eventually(lambda: all(upload.ended for upload in first))
        newcomers.close()
        assert eventually(pacer.all_ended)

        cut = [upload.received[:100] for upload in pacer.uploads
               if not upload.received.startswith((b"HTTP/1.1 200 ", b"HTTP/1.1 503 "))]
        assert cut == [], f"{len(cut)} of {len(pacer.uploads)} uploads were cut"
        assert fast.received.startswith(b"HTTP/1.1 200 "), fast.received
        assert len(pacer.answered(b"HTTP/1.1 200 ")) > 1
    finally:
        pacer.close()
        if newcomers is not None:
            newcomers.close()
        assert server.stop() == 0
