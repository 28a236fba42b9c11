"""Acquisitions whose chunk files are damaged, read over HTTP (GET "/acq/event",
"/acq/show", "/acq/list") and through `velloc.Acquisition`: every event is
answered with its bytes or a clear error, the first read of an event and every
later one alike, never a crash or a block, and in bounded memory. The server
runs under a limit on its address space and its peak memory is watched; the
reader runs in a child of its own under such a limit."""

import http.client
import json
import os
import pathlib
import struct
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "velloc" / "python_api" / "tests"))
from velloc_files import make_acquisition, run_isolated  # noqa: E402
from kestrova_testsupport import DEADLINE  # noqa: E402
from live_server import LiveServer, reset_peak_rss, status_kib  # noqa: E402

# Eight events in chunks of 3, 3 and 2; every one of another length and content.
EVENTS = [bytes([0x40 + i]) * (5 + i) for i in range(8)]
ENTRY = struct.Struct("<II")
# The server's address space (about 1 GiB of it its own, most of that
# reserved for its threads), below any event length an entry may claim; and
# what its peak memory may grow by while a test reads.
SERVER_MEMORY = 3 << 30
PEAK_GROWTH_KIB = 64 << 10

OUT_OF_BOUNDS = (400, 10, "event index out of bounds")


class Chunk:
    """Chunk 1 of an acquisition: events 3, 4 and 5 when undamaged."""

    def __init__(self, run):
        self.bin = run / "1.bin"
        self.idx = run / "1.idx"

    def entry(self, k):
        return ENTRY.unpack_from(self.idx.read_bytes(), k * ENTRY.size)

    def set_entry(self, k, offset, length):
        data = bytearray(self.idx.read_bytes())
        ENTRY.pack_into(data, k * ENTRY.size, offset, length)
        self.idx.write_bytes(bytes(data))

    def bin_size(self):
        return self.bin.stat().st_size

    def cut(self, path, size):
        os.truncate(path, size)

    def extend(self, path, count, byte=b"\0"):
        with open(path, "ab") as f:
            f.write(byte * count)

    def replace(self, path, by):
        path.unlink()
        by(path)

    def link_outside(self, path, outside):
        moved = outside / path.name
        path.rename(moved)
        path.symlink_to(moved)


def overlapping(chunk, outside):
    offset, length = chunk.entry(1)
    chunk.set_entry(1, offset, length + 5)


# name: (damage(chunk, outside), answers, server answers where they differ).
# Answers list events 0, 1, ...: an event number, bytes, "out" (IndexError),
# or "invalid" (FileNotFoundError); the last holds for every index beyond.
INTACT = [0, 1, 2, 3, 4, 5, 6, 7, "out"]
PAST_THE_END = [0, 1, 2, 3, "out", 5, 6, 7, "out"]
WALK_ENDS = [0, 1, 2, "out"]
CASES = {
    "undamaged": (lambda c, o: None, INTACT, None),
    "entry past the end": (lambda c, o: c.set_entry(1, c.entry(1)[0], c.bin_size()), PAST_THE_END, None),
    "length 0xFFFFFFFF": (lambda c, o: c.set_entry(1, c.entry(1)[0], 0xFFFFFFFF), PAST_THE_END, None),
    "offset and length at their largest": (lambda c, o: c.set_entry(1, 0xFFFFFFFF, 0xFFFFFFFF), PAST_THE_END, None),
    "empty entry past the end": (lambda c, o: c.set_entry(1, c.bin_size() + 1, 0), PAST_THE_END, None),
    "empty entry at the end": (lambda c, o: c.set_entry(1, c.bin_size(), 0), [0, 1, 2, 3, b"", 5, 6, 7, "out"], None),
    "repeated entry": (lambda c, o: c.set_entry(2, *c.entry(1)), [0, 1, 2, 3, 4, 4, 6, 7, "out"], None),
    "overlapping entries": (overlapping, [0, 1, 2, 3, EVENTS[4] + EVENTS[5][:5], 5, 6, 7, "out"], None),
    "bin cut inside an event": (lambda c, o: c.cut(c.bin, c.entry(1)[0] + 2), [0, 1, 2, 3, "out", "out", 6, 7, "out"],
                                None),
    "bin cut inside its header": (lambda c, o: c.cut(c.bin, 4), [0, 1, 2, "out", "out", "out", 6, 7, "out"], None),
    "bin extended": (lambda c, o: c.extend(c.bin, 5000), INTACT, None),
    "idx with trailing bytes": (lambda c, o: c.extend(c.idx, 5, b"\xff"), INTACT, None),
    "idx cut inside an entry": (lambda c, o: c.cut(c.idx, 2 * ENTRY.size + 3), [0, 1, 2, 3, 4, 6, 7, "out"], None),
    "bin a FIFO": (lambda c, o: c.replace(c.bin, lambda p: os.mkfifo(p)), WALK_ENDS, None),
    "idx a FIFO": (lambda c, o: c.replace(c.idx, lambda p: os.mkfifo(p)), WALK_ENDS, None),
    "bin a directory": (lambda c, o: c.replace(c.bin, lambda p: p.mkdir()),
                        [0, 1, 2, "invalid", "invalid", "invalid", 6, 7, "out"], None),
    "idx a directory": (lambda c, o: c.replace(c.idx, lambda p: p.mkdir()), [0, 1, 2, "invalid"], None),
    "bin a link to a device": (lambda c, o: c.replace(c.bin, lambda p: p.symlink_to("/dev/zero")), WALK_ENDS, None),
    # The reader follows links; the server follows none out of its root.
    "bin a link leading outside": (lambda c, o: c.link_outside(c.bin, o), INTACT, WALK_ENDS),
    "idx a link leading outside": (lambda c, o: c.link_outside(c.idx, o), INTACT, WALK_ENDS),
}


def indexes(answers):
    return list(range(len(answers) + 1)) + [2**63, 2**64 - 1]


def answer_at(answers, index):
    return answers[min(index, len(answers) - 1)]


def expected_bytes(answer):
    return EVENTS[answer] if isinstance(answer, int) else answer


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """The root with one acquisition per case, named after it, and a
    directory beside it that links lead to."""
    base = tmp_path_factory.mktemp("damaged")
    root, outside = base / "root", base / "outside"
    root.mkdir()
    outside.mkdir()
    for name, (damage, _, _) in CASES.items():
        run = make_acquisition(root / name, EVENTS, chunk_sizes=[3, 3, 2])
        (outside / name).mkdir()
        damage(Chunk(run), outside / name)
    return root


@pytest.fixture(scope="module", params=["learnt at once", "always afresh"])
def server(request, damaged, tmp_path_factory):
    """Settled at once, the server reads an acquisition afresh only the first
    time and then from what it learnt; never settled, it reads afresh every time."""
    settle = 0 if request.param == "learnt at once" else 3600
    live = LiveServer(damaged, tmp_path_factory.mktemp("data-home"), settings={"_settle_time": settle},
                      memory=SERVER_MEMORY).start()
    yield live
    assert live.stop() == 0


def error_of(reply):
    assert reply.headers["content-type"] == "application/json", reply
    body = reply.json()
    return reply.status, body["error_id"], body["message"]


# Entries longer than a read may hold: one that a .bin lengthened by a
# truncation (a few KiB on disk) lets pass, as long as the index allows; one
# the file holds until it is cut during the reply; and an event stored that long.
SPARSE_LENGTH = 4_294_967_202
CUT_LENGTH = 1 << 30
LONG_EVENT = bytes(range(256)) * (3 << 12)
# What the server's memory may grow by while it sends them; what a client
# reads of each before it looks.
LONG_READ_GROWTH_KIB = 128 << 10
LOOK_AT = 8 << 20


def lengthen_event_four(run, length):
    chunk = Chunk(run)
    offset = chunk.entry(1)[0]
    os.truncate(chunk.bin, offset + length)
    chunk.set_entry(1, offset, length)


@pytest.fixture(scope="module", params=["learnt at once", "always afresh"])
def uncapped(request, tmp_path_factory):
    """A server with no limit on its address space, over a root holding the
    long entries."""
    root = tmp_path_factory.mktemp("long") / "root"
    root.mkdir()
    lengthen_event_four(make_acquisition(root / "sparse", EVENTS, chunk_sizes=[3, 3, 2]), SPARSE_LENGTH)
    make_acquisition(root / "long", [EVENTS[0], LONG_EVENT, EVENTS[1]], chunk_sizes=[2, 1])
    settle = 0 if request.param == "learnt at once" else 3600
    live = LiveServer(root, tmp_path_factory.mktemp("data-home"), settings={"_settle_time": settle}).start()
    yield live
    assert live.stop() == 0


def open_event(server, name, index):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)
    conn.request("GET", f"/acq/event?acquisition={name}&index={index}")
    return conn, conn.getresponse()


def test_a_sparse_entry_is_sent_in_bounded_memory(uncapped):
    reset_peak_rss(uncapped.pid)
    before = status_kib(uncapped.pid, "VmHWM")
    opened = []
    try:
        # Two reads at once, each looked at while the other is still being sent.
        for attempt in range(2):
            conn, reply = open_event(uncapped, "sparse", 4)
            opened.append(conn)
            grown = status_kib(uncapped.pid, "VmHWM") - before
            assert grown < LONG_READ_GROWTH_KIB, f"read {attempt}: the server grew by {grown} KiB"
            if reply.status != 200:
                assert 400 <= reply.status < 500, (attempt, reply.status)
                continue
            assert int(reply.headers["Content-Length"]) == SPARSE_LENGTH
            head = EVENTS[4] + EVENTS[5]
            assert reply.read(LOOK_AT) == head + bytes(LOOK_AT - len(head)), attempt
            grown = status_kib(uncapped.pid, "VmHWM") - before
            assert grown < LONG_READ_GROWTH_KIB, f"read {attempt}: the server grew by {grown} KiB"
    finally:
        for conn in opened:
            conn.close()
    assert uncapped.get("/acq/event", query={"acquisition": "sparse", "index": 5}).body == EVENTS[5]


def test_an_event_longer_than_a_read_holds_answers_as_a_short_one(uncapped):
    short = uncapped.get("/acq/event", query={"acquisition": "long", "index": 0})
    long = uncapped.get("/acq/event", query={"acquisition": "long", "index": 1})
    assert (short.status, short.body) == (200, EVENTS[0])
    assert (long.status, long.body) == (200, LONG_EVENT)
    assert sorted(long.headers) == sorted(short.headers)
    assert {**long.headers, "content-length": None} == {**short.headers, "content-length": None}
    assert long.headers["content-length"] == str(len(LONG_EVENT))


def test_a_file_cut_while_its_event_is_sent_ends_the_connection(uncapped, tmp_path):
    root = pathlib.Path(uncapped.root)
    name = f"cut-{tmp_path.name}"
    run = make_acquisition(root / name, EVENTS, chunk_sizes=[3, 3, 2])
    lengthen_event_four(run, CUT_LENGTH)
    conn, reply = open_event(uncapped, name, 4)
    try:
        assert reply.status == 200 and int(reply.headers["Content-Length"]) == CUT_LENGTH
        received = len(reply.read(LOOK_AT))
        os.truncate(Chunk(run).bin, Chunk(run).entry(1)[0] + 2 * LOOK_AT)
        while piece := reply.read(LOOK_AT):
            received += len(piece)
        assert received < CUT_LENGTH
    finally:
        conn.close()


@pytest.mark.parametrize("case", CASES)
def test_every_read_of_an_event_answers_alike(server, case):
    _, answers, server_answers = CASES[case]
    answers = server_answers or answers
    reset_peak_rss(server.pid)
    before = status_kib(server.pid, "VmHWM")
    for index in indexes(answers):
        expected = answer_at(answers, index)
        for attempt in range(3):
            reply = server.get("/acq/event", query={"acquisition": case, "index": index})
            where = f"event {index}, read {attempt}"
            if isinstance(expected, str):
                assert error_of(reply) == OUT_OF_BOUNDS, where
            else:
                assert reply.status == 200 and reply.body == expected_bytes(expected), where
    assert status_kib(server.pid, "VmHWM") - before < PEAK_GROWTH_KIB


def test_show_and_list_answer_for_every_damage(server):
    reset_peak_rss(server.pid)
    before = status_kib(server.pid, "VmHWM")
    listed = server.get("/acq/list")
    assert listed.status == 200, listed
    assert sorted(listed.json()["acquisitions"]) == sorted(CASES)
    for case, (_, answers, server_answers) in CASES.items():
        answers = server_answers or answers
        shown = server.get("/acq/show", query={"name": case, "len": 1, "chunk_count": 1})
        if answers[-1] == "invalid":  # a chunk whose events cannot be counted
            assert shown.status == 500, (case, shown)
            continue
        assert shown.status == 200, (case, shown)
        assert shown.json()["len"] == len(answers) - 1, case
    assert status_kib(server.pid, "VmHWM") - before < PEAK_GROWTH_KIB


# Reads every event the answers list (and beyond) through velloc, and prints
# what each read gave.
_READ_ALL = r"""
import json, sys, velloc
acquisition = velloc.Acquisition(sys.argv[1])
found = []
for index in json.loads(sys.argv[2]):
    try:
        found.append(acquisition.raw_event(index)["rawdata"].hex())
    except IndexError:
        found.append("out")
    except FileNotFoundError:
        found.append("invalid")
try:
    count = len(acquisition)
except OSError:
    count = None
print(json.dumps({"events": found, "len": count}))
"""


@pytest.mark.parametrize("case", CASES)
def test_the_reader_answers_each_event_or_a_clear_error(damaged, case):
    _, answers, _ = CASES[case]
    wanted = indexes(answers)
    found = json.loads(run_isolated(_READ_ALL, damaged / case, json.dumps(wanted)))
    for index, got in zip(wanted, found["events"]):
        expected = answer_at(answers, index)
        assert got == (expected if isinstance(expected, str) else expected_bytes(expected).hex()), f"event {index}"
    counted = None if answers[-1] == "invalid" else len(answers) - 1
    assert found["len"] == counted
