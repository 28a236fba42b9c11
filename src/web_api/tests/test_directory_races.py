"""Requests that change which directory holds what, racing each other or a
local user's renames against a real server: PUT "/acq/output" on a name being
deleted or moved while a board streams (afterwards the output is none or names
a directory that exists, and the output takes the events sent to it); a create
that fails while a local user moves another acquisition onto its name; a delete racing a path
component swapped for a link; event reads racing two acquisitions that swap
names; misc-data uploads and detail reads racing the delete of their
acquisition."""

import http.client
import json
import os
import random
import struct
import threading
import time
import urllib.parse

import pytest

import velloc
from kestrova_testsupport import DEADLINE, eventually
from live_server import receiver_of

METADATA = "params:\n  model: skellan\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"
EVENT_STOP = b"\xee\xff"
TRIES = 300


def ok(reply):
    assert reply.status == 200, reply


def connect(server, board):
    ok(server.put("/connection/udp", query={"board": "%s:%d" % board.address, "receiver": "127.0.0.1:0"}))
    ok(server.put("/server/data-format", query={"model": "skellan", "events": EVENT_STOP.hex(), "answers": "face"}))
    board.receiver = receiver_of(server)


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


# ---- a failed create, a delete and a move onto its name ------------------------------

def write_events(path, first, counts):
    """Chunks 0, 1, ... of the acquisition at `path` holding self-checking events
    counted on from `first`: each holds its number as 8 little-endian bytes, then
    number % 7 filler bytes, so any mix-up shows in the bytes read back."""
    number = first
    for chunk, count in enumerate(counts):
        header = struct.pack("<HHI", 1, 0, len(METADATA)) + METADATA.encode()
        data, index = bytearray(header), bytearray()
        for _ in range(count):
            event = struct.pack("<Q", number) + b"\xee" * (number % 7)
            index += struct.pack("<II", len(data), len(event))
            data += event
            number += 1
        with open(os.path.join(path, f"{chunk}.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(path, f"{chunk}.idx"), "wb") as f:
            f.write(index)


def event_bytes(number):
    return struct.pack("<Q", number) + b"\xee" * (number % 7)


def make_acquisition(path, first=0, counts=()):
    os.makedirs(path)
    with open(os.path.join(path, "metadata.yml"), "w") as f:
        f.write(METADATA)
    write_events(path, first, counts)


def contents(path):
    """Every file below `path` with its bytes, links not followed."""
    found = {}
    for directory, _, names in os.walk(path):
        for name in names:
            with open(os.path.join(directory, name), "rb") as f:
                found[os.path.relpath(os.path.join(directory, name), path)] = f.read()
    return found


# A create whose metadata cannot be written removes what it made and nothing
# else. Beside it a local user takes the create's new directory away the moment
# it appears (only an empty directory can be taken so) and moves an acquisition
# with events onto the name: wherever that acquisition ends up, it is whole.
def test_a_failed_create_removes_only_what_it_made(full_server):
    def prepare(root):
        for n in range(TRIES):
            make_acquisition(os.path.join(root, f"keep{n}"), 100 * n, (3, 4))
    server = full_server(prepare)
    lost = []
    for n in range(TRIES):
        name, kept = os.path.join(server.root, f"new{n}"), os.path.join(server.root, f"keep{n}")
        before = contents(kept)
        done = threading.Event()

        def take_the_name():
            while not done.is_set():
                try:
                    os.rmdir(name)
                except OSError:
                    continue
                os.rename(kept, name)
                return
        taker = threading.Thread(target=take_the_name)
        taker.start()
        reply = server.request("POST", "/acq", query={"name": f"new{n}"}, json_body={"metadata": METADATA})
        done.set()
        taker.join()
        where = name if os.path.exists(name) else kept
        if contents(where) != before:
            lost.append((n, reply))
    assert lost == []


# ---- a delete racing a path component swapped for a link -----------------------------

# A local user swaps the directory "sub" of the root for a link to a directory
# outside it and back, again and again, while DELETE "sub/victim" runs: the
# removal happens below the directory it checked, never through the link.
def test_a_delete_never_reaches_through_a_swapped_component(server, tmp_path):
    outside = str(tmp_path / "outside")
    make_acquisition(os.path.join(outside, "victim"), 0, (5,))
    watched = contents(outside)
    real, link = os.path.join(server.root, "real"), os.path.join(server.root, "link")
    os.makedirs(real)
    os.symlink(outside, link)
    sub = os.path.join(server.root, "sub")
    done, between = threading.Event(), threading.Lock()

    def swap():
        while not done.is_set():
            with between:  # each form back in its place at the end
                for form in (real, link):
                    os.rename(form, sub)
                    os.rename(sub, form)
    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        for n in range(TRIES):
            with between:
                if not os.path.exists(os.path.join(real, "victim")):
                    make_acquisition(os.path.join(real, "victim"), 0, (2,))
            server.request("DELETE", "/acq", query={"name": "sub/victim"})
            assert contents(outside) == watched, f"try {n}: a file outside the root was removed"
    finally:
        done.set()
        swapper.join()


# ---- event reads racing two acquisitions that swap names -----------------------------

# "a" holds events 0..14 in chunks of 5, 7 and 3; "b" events 1000..1012 in
# chunks of 4 and 9. Whatever GET "/acq/event" finds under the name "a" while
# the two swap names, it answers from that directory alone: index i is event i
# or event 1000 + i, and only "a" has an index of 13 or 14.
def test_event_reads_answer_from_one_directory_while_names_swap(server):
    a, b, spare = (os.path.join(server.root, name) for name in ("a", "b", "spare"))
    make_acquisition(a, 0, (5, 7, 3))
    make_acquisition(b, 1000, (4, 9))
    done = threading.Event()

    def swap():
        while not done.is_set():
            try:
                os.rename(a, spare)
                os.rename(b, a)
                os.rename(spare, b)
            except OSError:
                pass
    wrong = []

    def read(t):
        for n in range(400):
            index = (n * 5 + t) % 17
            reply = server.get("/acq/event", query={"acquisition": "a", "index": index})
            if reply.status != 200:
                continue
            whole = {event_bytes(index)} if index < 15 else set()
            if index < 13:
                whole.add(event_bytes(1000 + index))
            if reply.body not in whole:
                wrong.append((index, reply.body))
    swapper = threading.Thread(target=swap)
    swapper.start()
    readers = [threading.Thread(target=read, args=(t,)) for t in range(4)]
    try:
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
    finally:
        done.set()
        swapper.join()
    assert wrong == []


# ---- misc-data uploads racing the delete of their acquisition ------------------------

def upload_in_two(server, name, kind, body, begun, pause):
    """PUT "/acq/misc-data" whose first half is sent, then `begun` waited on,
    then the rest sent after `pause` seconds; its reply."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    try:
        conn.putrequest("PUT", "/acq/misc-data?" + urllib.parse.urlencode({"acquisition": name, "type": kind}))
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        conn.send(body[:len(body) // 2])
        begun.wait()
        time.sleep(pause)
        conn.send(body[len(body) // 2:])
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


# Four uploads of 100 KB against one DELETE, again and again: each upload has
# sent half its body when the DELETE is sent, and the rest at a moment of its
# own, mostly while the removal walks the acquisition (which holds a thousand
# entries, so that the walk lasts). Whatever entries the walk has taken when
# an upload puts its item in place, the upload answers 200 or as an
# acquisition that is not there, and the delete succeeds.
def test_uploads_racing_a_delete_answer_as_the_acquisition_gone(server):
    item = bytes(range(256)) * 400
    kinds = ["readout_metadata", "pedestals_calibration", "timing_calibration", "adc2mv_calibration"]
    no_acquisition = {"error_id": 9, "message": "no acquisition with the given name"}
    randomly = random.Random(47)
    for n in range(200):
        name = f"up{n}"
        ok(server.request("POST", "/acq", query={"name": name}, json_body={"metadata": METADATA}))
        for i in range(1000):
            open(os.path.join(server.root, name, f"entry-{i}"), "wb").close()
        begun = threading.Barrier(len(kinds) + 1, timeout=DEADLINE)
        uploads, deletes = [], []

        def upload(kind, pause):
            try:
                uploads.append(upload_in_two(server, name, kind, item, begun, pause))
            except Exception as error:
                begun.abort()  # the others do not wait for it
                uploads.append((None, repr(error)))

        def delete():
            try:
                begun.wait()
            except threading.BrokenBarrierError:
                return
            deletes.append(server.request("DELETE", "/acq", query={"name": name}))
        threads = [threading.Thread(target=upload, args=(kind, randomly.uniform(0, 0.03))) for kind in kinds]
        threads.append(threading.Thread(target=delete))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(deletes) == 1, f"round {n}: {uploads}"
        ok(deletes[0])
        for status, body in uploads:
            assert status == 200 or (status == 400 and json.loads(body) == no_acquisition), f"round {n}: {status} {body}"
        assert not os.path.exists(os.path.join(server.root, name)), f"round {n}"


# Details read while a DELETE takes the acquisition away: its metadata goes
# first, so a read that opened the acquisition a moment before finds it gone.
# Each answer is one a request a moment earlier or later gets: the details, or
# the acquisition not there (left out of the listing).
def test_details_racing_a_delete_answer_as_the_acquisition_gone(server):
    no_acquisition = {"error_id": 9, "message": "no acquisition with the given name"}
    details = {"metadata": 1, "len": 1, "total_size": 1}
    for n in range(100):
        name = f"shown{n}"
        ok(server.request("POST", "/acq", query={"name": name}, json_body={"metadata": METADATA}))
        for i in range(300):
            open(os.path.join(server.root, name, f"entry-{i}"), "wb").close()
        deleted = threading.Event()
        answers = []

        def read(path, query):
            while not deleted.is_set():
                reply = server.request("GET", path, query=query)
                answers.append((path, reply.status, reply.body))

        readers = [threading.Thread(target=read, args=("/acq/show", {"name": name, **details})),
                   threading.Thread(target=read, args=("/acq/show-all", details))]
        for reader in readers:
            reader.start()
        ok(server.request("DELETE", "/acq", query={"name": name}))
        deleted.set()
        for reader in readers:
            reader.join()
        for path, status, body in answers:
            if path == "/acq/show-all" or status == 200:
                assert status == 200, f"round {n}: {path} {status} {body}"
            else:
                assert (status, json.loads(body)) == (400, no_acquisition), f"round {n}: {path} {status} {body}"
