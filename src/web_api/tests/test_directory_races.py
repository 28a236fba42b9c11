"""Requests that change which directory holds the output, racing PUT
"/acq/output" on the same name against a real server while a board streams:
afterwards the output is none or names a directory that exists, and the
output takes the events sent to it."""

import os
import socket
import threading

import pytest

import velloc
from live_server import eventually

METADATA = "params:\n  model: skellan\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"
EVENT_STOP = b"\xee\xff"
TRIES = 300


def ok(reply):
    assert reply.status == 200, reply


def connect(server, board):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        receiver = s.getsockname()
    ok(server.put("/connection/udp", query={"board": "%s:%d" % board.address, "receiver": "%s:%d" % receiver}))
    ok(server.put("/server/data-format", query={"model": "skellan", "events": EVENT_STOP.hex(), "answers": "face"}))
    board.receiver = receiver


def event(number):
    """Longer than any answer, and free of both stop words."""
    return bytes((number * 7 + i) % 0xE0 for i in range(40)) + EVENT_STOP


def stored(root, name):
    path = os.path.join(root, name)
    if not velloc.is_acquisition(path):
        return []
    acquisition = velloc.Acquisition(path)
    return [acquisition.raw_event(i)["rawdata"] for i in range(len(acquisition))]


def at_once(*calls):
    """Runs the calls on threads of their own, released together."""
    start = threading.Barrier(len(calls))

    def run(call):
        start.wait()
        call()
    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


RIVALS = {
    "delete": lambda server, name: server.request("DELETE", "/acq", query={"name": name}),
    "move": lambda server, name: server.put("/acq/move", query={"source_name": name, "dest_name": name + "-moved"}),
}


@pytest.mark.parametrize("rival", list(RIVALS))
def test_output_never_names_a_directory_that_is_gone(server, board, rival):
    connect(server, board)
    for n in range(TRIES):
        name = f"run{n}"
        ok(server.request("POST", "/acq", query={"name": name}, json_body={"metadata": METADATA}))
        at_once(lambda: RIVALS[rival](server, name),
                lambda: server.put("/acq/output", query={"name": name}),
                lambda: board.stream(event(n)))
        chosen = server.get("/acq/output").json()["name"]
        if chosen is None:
            continue  # events meanwhile had no output: discarded
        assert os.path.isdir(os.path.join(server.root, chosen)), f"try {n}: the output {chosen} is gone"
        marker = event(10_000 + n)
        board.stream(marker)
        assert eventually(lambda: marker in stored(server.root, chosen)), f"try {n}: the event did not reach {chosen}"

    # Whatever the tries left, a new output takes every event sent to it.
    ok(server.request("POST", "/acq", query={"name": "last"}, json_body={"metadata": METADATA}))
    ok(server.put("/acq/output", query={"name": "last"}))
    events = [event(n) for n in range(50)]
    board.stream(b"".join(events))
    assert eventually(lambda: len(stored(server.root, "last")) >= len(events))
    assert stored(server.root, "last") == events
