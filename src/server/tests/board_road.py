"""A board on loopback UDP and the road of its events into a `Server` of this
interpreter, for the tests of servers that share a Python program."""

import http.client
import json
import os
import socket
import threading
import time
import urllib.parse

import velloc
from kestrova_testsupport import DEADLINE

METADATA = "params:\n  model: skellan\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"
EVENT_STOP = b"\xee\xff"
EVENTS_PER_DATAGRAM = 4


def call(port, method, path, query=None, body=None):
    """(status, body) of one request; `body` goes as JSON."""
    target = path + ("?" + urllib.parse.urlencode(query) if query else "")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, target, body=None if body is None else json.dumps(body), headers=headers)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def ok(port, method, path, query=None, body=None):
    status, reply = call(port, method, path, query, body)
    assert (status, reply) == (200, b"null"), (path, status, reply)


def event(number):
    """Self-checking: the event's number in its first four bytes, then a body
    that holds no stop word (no 0xee, no 0xfa)."""
    head = bytes((number >> shift) & 0x7F for shift in (21, 14, 7, 0))
    return head + bytes((number + i) % 0xE0 for i in range(28)) + EVENT_STOP


def number_of(rawdata):
    return sum(byte << shift for byte, shift in zip(rawdata[:4], (21, 14, 7, 0)))


class StreamingBoard:
    """A board that sends datagrams of a few numbered events: a burst at
    once, or one about every 200 us from a thread of its own until stopped."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sent = 0
        self._stop = threading.Event()
        self._thread = None

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def start(self, receiver):
        self._thread = threading.Thread(target=self._stream, args=(receiver,), daemon=True)
        self._thread.start()

    def _stream(self, receiver):
        while not self._stop.is_set():
            self._send(receiver)
            time.sleep(0.0002)

    def _send(self, receiver):
        events = b"".join(event(self.sent + i) for i in range(EVENTS_PER_DATAGRAM))
        self.sock.sendto(bytes(16) + events, receiver)
        self.sent += EVENTS_PER_DATAGRAM

    def burst(self, receiver, datagrams):
        for _ in range(datagrams):
            self._send(receiver)

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        self.sock.close()


def prepared(server_port, board):
    """A link to `board`, the data format and an output: where the server listens for the board."""
    ok(server_port, "POST", "/acq", {"name": "run"}, {"metadata": METADATA})
    ok(server_port, "PUT", "/connection/udp", {"board": f"127.0.0.1:{board.port}", "receiver": "127.0.0.1:0"})
    ok(server_port, "PUT", "/server/data-format", {"model": "skellan", "events": EVENT_STOP.hex(), "answers": "face"})
    ok(server_port, "PUT", "/acq/output", {"name": "run"})
    status, reply = call(server_port, "GET", "/connection/info")
    assert status == 200, reply
    info = json.loads(reply)["connection_info"]
    return info["receiver_ip"], info["receiver_port"]


def stored(root):
    path = os.path.join(root, "run")
    return len(velloc.Acquisition(path)) if velloc.is_acquisition(path) else 0


def stored_numbers(root):
    """The numbers of the stored events, in order."""
    acquisition = velloc.Acquisition(os.path.join(root, "run"))
    return [number_of(acquisition.raw_event(i)["rawdata"]) for i in range(len(acquisition))]
