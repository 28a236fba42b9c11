"""Stored events and misc-data items over HTTP: GET "/acq/event", GET and PUT
"/acq/misc-data", against a real server on acquisitions written in the on-disk
format."""

import contextlib
import os
import pathlib
import resource
import shutil
import socket
import struct
import sys
import threading

import pytest
import velloc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "velloc" / "python_api" / "tests"))
from velloc_files import make_acquisition, stored_item, write_chunk  # noqa: E402
from kestrova_testsupport import DEADLINE, eventually  # noqa: E402
from live_server import LiveServer, free_bytes, small_file_system  # noqa: E402

EVENTS = [b"\x00\x01\x02", b"\xff" * 7, bytes(range(256)), b"A", bytes(range(256)) * 256]
KINDS = ["readout_metadata", "pedestals_calibration", "timing_calibration", "adc2mv_calibration"]
OCTETS = "application/octet-stream"


@pytest.fixture
def root(server):
    """The server's root with "run1" (EVENTS in chunks of 2 and 3), "empty" (no
    chunks) and links; beside the root, acquisitions that no name may reach:
    "outside" and "acq" in a sibling whose name starts with the root's."""
    base = pathlib.Path(server.root)
    make_acquisition(base / "run1", EVENTS, chunk_sizes=[2, 3])
    make_acquisition(base / "empty")
    make_acquisition(base.parent / "outside", [b"secret"])
    make_acquisition(base.parent / (base.name + "2") / "acq", [b"sibling"])
    (base / "link").symlink_to(base.parent / "outside")
    (base / "inner-link").symlink_to(base / "run1")
    return base


def error_of(reply):
    assert reply.headers["content-type"] == "application/json", reply
    body = reply.json()
    return reply.status, body["error_id"], body["message"]


def tree(path):
    """Every file below `path` with its content, to show nothing changed."""
    return {str(p.relative_to(path)): (p.read_bytes() if p.is_file() and not p.is_symlink() else None)
            for p in sorted(pathlib.Path(path).rglob("*"))}


NO_ACQUISITION = (400, 9, "no acquisition with the given name")
OUT_OF_BOUNDS = (400, 10, "event index out of bounds")
INVALID = (400, 1, "invalid arguments")
UNKNOWN = (500, 0, "unknown error occurred")


def around(root):
    """The root and the two directories beside it that no name may reach."""
    return {d: tree(d) for d in (root, root.parent / "outside", root.parent / (root.name + "2"))}


# Names that must never reach a directory outside the root, and names that
# are links (even one that stays inside): all answered like a missing
# acquisition. Sent as written (already URL-encoded); {outside} is the
# absolute path of the acquisition beside the root, {root} the root's name.
ESCAPES = ["../outside", "run1/../../outside", "%2e%2e%2foutside", "..%2foutside", "{outside}", "/{outside}",
           "../{root}2/acq", "link", "link/", "link/.", "run1%00", "..", ".", "", "./", "run1/..", "inner-link"]


def escape_query(name, root, **others):
    name = name.format(outside=str(root.parent / "outside").replace("/", "%2F"), root=root.name)
    return "&".join([f"acquisition={name}"] + [f"{k}={v}" for k, v in others.items()])


# ---- GET "/acq/event" -------------------------------------------------------

@pytest.mark.parametrize("name, index", [
    ("run1", 0),
    ("run1", 1),  # last of chunk 0
    ("run1", 2),  # first of chunk 1
    ("run1", 4),  # 64 KiB, the last
    ("run1/", 3),
    ("./run1", 3),
])
def test_event_is_returned_byte_for_byte(server, root, name, index):
    reply = server.get("/acq/event", query={"acquisition": name, "index": index})
    assert reply.status == 200, reply
    assert reply.headers["content-type"] == OCTETS
    assert reply.body == EVENTS[index]
    assert reply.body == velloc.Acquisition(root / "run1").raw_event(index)["rawdata"]


@pytest.fixture
def settled_server(tmp_path):
    """A server that remembers chunk counts as soon as it reads them: chunks
    count as settled at once, without waiting for the directory to stay quiet."""
    (tmp_path / "root").mkdir()
    live = LiveServer(tmp_path / "root", tmp_path / "data-home", settings={"_settle_time": 0}).start()
    yield live
    assert live.stop() == 0


def test_event_of_an_acquisition_replaced_under_the_same_name(settled_server):
    """Event counts remembered from earlier reads must not outlive the directory
    they were taken from."""
    server, root = settled_server, pathlib.Path(settled_server.root)
    first = [bytes([i]) * 10 for i in range(6)]
    second = [bytes([100 + i]) * 3 for i in range(6)]
    make_acquisition(root / "again", first, chunk_sizes=[1, 1, 1, 3])
    for index in (5, 3, 0):
        assert server.get("/acq/event", query={"acquisition": "again", "index": index}).body == first[index]
    # Moved away rather than removed: the new directory cannot reuse its inode,
    # and change times alone may not tell the two apart within a clock tick.
    (root / "again").rename(root.parent / "replaced")
    make_acquisition(root / "again", second, chunk_sizes=[3, 2, 1])
    for index in (5, 3, 0):
        assert server.get("/acq/event", query={"acquisition": "again", "index": index}).body == second[index]
    shutil.rmtree(root / "again")
    assert error_of(server.get("/acq/event", query={"acquisition": "again", "index": 0})) == NO_ACQUISITION


def held_below(pid, directory):
    """The files that process `pid` holds open below `directory`, as the kernel
    names them: one removed while open shows as "<path> (deleted)"."""
    prefix = os.path.realpath(directory) + os.sep
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:  # closed meanwhile
            continue
        if target.startswith(prefix):
            held.append(target)
    return held


def delete(server, name):
    return server.request("DELETE", "/acq", query={"name": name})


def move(server, source, dest):
    return server.put("/acq/move", query={"source_name": source, "dest_name": dest})


# How an acquisition whose chunk files the server keeps open for later reads
# goes: each ends with no file below the root still open, so its space is free.
REMOVALS = {
    "deleted": lambda server, root: delete(server, "again").status == 200,
    "moved, then deleted": lambda server, root: (move(server, "again", "moved").status == 200
                                                 and delete(server, "moved").status == 200),
    "removed by hand, then read": lambda server, root: (
        shutil.rmtree(root / "again") is None
        and error_of(server.get("/acq/event", query={"acquisition": "again", "index": 0})) == NO_ACQUISITION),
}


@pytest.fixture
def settled_on_own_fs(tmp_path):
    """As `settled_server`, its output directory on a file system of its own
    that nothing else writes to, so that its free space tells what was freed."""
    with small_file_system("16m") as mount:
        (mount / "root").mkdir()
        live = LiveServer(mount / "root", tmp_path / "data-home", settings={"_settle_time": 0}).start()
        try:
            yield live
        finally:
            assert live.stop() == 0


@pytest.mark.parametrize("removal", REMOVALS)
def test_a_removed_acquisition_leaves_no_file_open(settled_on_own_fs, removal):
    server, root = settled_on_own_fs, pathlib.Path(settled_on_own_fs.root)
    events = [bytes([i]) * (1 << 20) for i in range(6)]
    make_acquisition(root / "again", events, chunk_sizes=[2, 4])
    chunk_bytes = sum(p.stat().st_size for p in (root / "again").iterdir() if p.suffix in (".bin", ".idx"))
    for index in (0, 5, 1):
        assert server.get("/acq/event", query={"acquisition": "again", "index": index}).body == events[index]
    assert held_below(server.pid, root / "again")  # kept open for the reads to come
    free_before = free_bytes(root)
    assert REMOVALS[removal](server, root)
    assert held_below(server.pid, root) == []
    assert free_bytes(root) - free_before >= chunk_bytes


@pytest.mark.parametrize("name, index, expected", [
    ("run1", len(EVENTS), OUT_OF_BOUNDS),
    ("run1", 2**64 - 1, OUT_OF_BOUNDS),
    ("empty", 0, OUT_OF_BOUNDS),
    ("nothing", 0, NO_ACQUISITION),
    ("nothing", 2**64 - 1, NO_ACQUISITION),
    ("run1/0.bin", 0, NO_ACQUISITION),
])
def test_event_errors(server, root, name, index, expected):
    reply = server.get("/acq/event", query={"acquisition": name, "index": index})
    assert error_of(reply) == expected


@pytest.mark.parametrize("damage", ["bin cut short", "bin is a directory", "idx is a directory"])
def test_unreadable_chunk_is_out_of_bounds(server, root, damage):
    chunk = root / "run1"
    if damage == "bin cut short":
        data = (chunk / "1.bin").read_bytes()
        (chunk / "1.bin").write_bytes(data[:-10])
    else:
        target = chunk / ("1.bin" if damage.startswith("bin") else "1.idx")
        target.unlink()
        target.mkdir()
    reply = server.get("/acq/event", query={"acquisition": "run1", "index": 4})
    assert error_of(reply) == OUT_OF_BOUNDS
    assert server.get("/acq/event", query={"acquisition": "run1", "index": 0}).body == EVENTS[0]


@pytest.mark.parametrize("query", [
    "acquisition=run1",
    "index=0",
    "acquisition=run1&index=-1",
    "acquisition=run1&index=abc",
    "acquisition=run1&index=",
    "acquisition=run1&index=1.0",
    f"acquisition=run1&index={2**64}",
    "acquisition=run1&index=0&index=1",
    "",
])
def test_event_query_refusals(server, root, query):
    reply = server.get("/acq/event", query=query)
    assert reply.status == 400
    assert reply.headers["content-type"].startswith("text/plain")
    assert reply.text.startswith("Failed to deserialize query string: ")


@pytest.mark.parametrize("name", ESCAPES)
def test_event_names_never_leave_the_root(server, root, name):
    before = around(root)
    reply = server.get("/acq/event", query=escape_query(name, root, index=0))
    assert error_of(reply) == NO_ACQUISITION
    assert around(root) == before


def test_event_ignores_unknown_keys_and_a_body(server, root):
    reply = server.request("GET", "/acq/event", query="acquisition=run1&index=2&extra=1", body=b"ignored")
    assert reply.status == 200 and reply.body == EVENTS[2]


@pytest.fixture(params=["io-thread", "pool"])
def road(request, tmp_path):
    """A server that takes directories as quiet at once, so what a read learns
    of an acquisition is kept from its first read; on the "pool" road every
    read waits its turn on the blocking pool instead of being tried on the io
    thread first."""
    settings = {"_settle_time": 0, "_event_reads_on_pool": request.param == "pool"}
    (tmp_path / "root").mkdir()
    live = LiveServer(tmp_path / "root", tmp_path / "data-home", settings=settings).start()
    yield live
    assert live.stop() == 0


def raw_get(server, target):
    """The reply's bytes as they came over the socket."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as conn:
        conn.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        reply = b""
        while chunk := conn.recv(1 << 16):
            reply += chunk
    return reply


def mark_changed(directory):
    """Moves the directory's modification time on by a second, so a change made
    within one tick of the clock shows in its state all the same."""
    st = os.stat(directory)
    os.utime(directory, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))


def test_event_replies_alike_on_either_road(road):
    root = pathlib.Path(road.root)
    make_acquisition(root / "run1", EVENTS, chunk_sizes=[2, 0, 3])
    for _ in range(2):  # the first read learns, the second reads what was learnt
        for index, event in enumerate(EVENTS):
            head = (f"HTTP/1.1 200 OK\r\nContent-Type: {OCTETS}\r\nConnection: close\r\n"
                    f"Content-Length: {len(event)}\r\n\r\n").encode()
            assert raw_get(road, f"/acq/event?acquisition=run1&index={index}") == head + event
        assert error_of(road.get("/acq/event", query={"acquisition": "run1", "index": len(EVENTS)})) == OUT_OF_BOUNDS
        assert error_of(road.get("/acq/event", query={"acquisition": "nothing", "index": 0})) == NO_ACQUISITION


def test_event_appended_in_place_is_read_once_indexed(road):
    """The last chunk grows without its directory changing: its events are
    read as far as the index reaches, never beyond."""
    root = pathlib.Path(road.root)
    run = make_acquisition(root / "run1", EVENTS[:3], chunk_sizes=[2, 1])
    assert road.get("/acq/event", query={"acquisition": "run1", "index": 2}).body == EVENTS[2]
    new = b"appended" * 100
    offset = (run / "1.bin").stat().st_size
    with open(run / "1.bin", "ab") as f:
        f.write(new)
    assert error_of(road.get("/acq/event", query={"acquisition": "run1", "index": 3})) == OUT_OF_BOUNDS
    with open(run / "1.idx", "ab") as f:
        f.write(struct.pack("<II", offset, len(new)))
    assert road.get("/acq/event", query={"acquisition": "run1", "index": 3}).body == new
    assert error_of(road.get("/acq/event", query={"acquisition": "run1", "index": 4})) == OUT_OF_BOUNDS


def test_event_reads_follow_the_directory(road):
    root = pathlib.Path(road.root)
    run = make_acquisition(root / "run1", EVENTS[:2], chunk_sizes=[2])
    assert road.get("/acq/event", query={"acquisition": "run1", "index": 1}).body == EVENTS[1]
    write_chunk(run, 1, (run / "metadata.yml").read_text(), EVENTS[2:])
    mark_changed(run)
    assert road.get("/acq/event", query={"acquisition": "run1", "index": 4}).body == EVENTS[4]
    run.rename(root / "moved")
    assert error_of(road.get("/acq/event", query={"acquisition": "run1", "index": 0})) == NO_ACQUISITION
    assert road.get("/acq/event", query={"acquisition": "moved", "index": 4}).body == EVENTS[4]
    shutil.rmtree(root / "moved")
    assert error_of(road.get("/acq/event", query={"acquisition": "moved", "index": 0})) == NO_ACQUISITION


# ---- GET and PUT "/acq/misc-data" -------------------------------------------

def put_item(server, name, kind, body, headers=None):
    return server.put("/acq/misc-data", query={"acquisition": name, "type": kind}, body=body, headers=headers)


def get_item(server, name, kind):
    return server.get("/acq/misc-data", query={"acquisition": name, "type": kind})


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("body, content_type", [
    pytest.param(bytes(range(256)) * 3, None, id="every-byte"),
    (b"", None),
    (b'{"not": "parsed"}', "application/json"),
    (b"\x00\xffbinary", "text/plain"),
])
def test_misc_data_round_trip(server, root, kind, body, content_type):
    headers = {"Content-Type": content_type} if content_type else None
    put = put_item(server, "run1", kind, body, headers)
    assert (put.status, put.headers["content-type"], put.body) == (200, "application/json", b"null")
    assert (root / "run1" / kind).read_bytes() == body
    got = get_item(server, "run1", kind)
    assert (got.status, got.headers["content-type"], got.body) == (200, OCTETS, body)


def test_misc_data_put_replaces_the_item_whole_and_leaves_no_temporary(server, root):
    assert put_item(server, "run1", "timing_calibration", b"x" * 5000).status == 200
    assert put_item(server, "run1/", "timing_calibration", b"short").status == 200
    assert get_item(server, "./run1", "timing_calibration").body == b"short"
    assert sorted(p.name for p in (root / "run1").iterdir()) == [
        "0.bin", "0.idx", "1.bin", "1.idx", "metadata.yml", "timing_calibration"]


@pytest.mark.parametrize("cached", [True, False], ids=["in-memory", "on-disk"])
def test_misc_data_read_whether_or_not_its_pages_are_in_memory(server, root, cached):
    """Pieces the page cache holds are read at once, the others where a read
    may wait for the disk: the reply is the same."""
    item = os.urandom(3 * (1 << 20) + 17)
    assert put_item(server, "run1", "readout_metadata", item).status == 200
    if not cached:
        fd = os.open(root / "run1" / "readout_metadata", os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    got = get_item(server, "run1", "readout_metadata")
    assert (got.status, got.headers["content-length"], got.body == item) == (200, str(len(item)), True)


def test_misc_data_is_what_the_reader_loads(server, root):
    value = {"data": [[1.5, 2.0], [3.0, 4.5]], "name": "pedestals"}
    assert put_item(server, "run1", "pedestals_calibration", stored_item(value)).status == 200
    assert velloc.Acquisition(root / "run1").pedestals_calibration == value


# Refusals common to reading and writing; a type is matched exactly and is
# checked before the acquisition.
MISC_DATA_REFUSALS = [("run1", kind, INVALID) for kind in (
    "Pedestals_calibration", "pedestals", "", "metadata.yml", "0.bin", "readout_metadata ")] + [
    ("nothing", "nonsense", INVALID),
    ("nothing", "readout_metadata", NO_ACQUISITION),
    ("empty/metadata.yml", "readout_metadata", NO_ACQUISITION),
]


@pytest.mark.parametrize("name, kind, expected",
                         MISC_DATA_REFUSALS + [("run1", "pedestals_calibration", INVALID)])  # no such item yet
def test_misc_data_get_errors(server, root, name, kind, expected):
    assert error_of(get_item(server, name, kind)) == expected


@pytest.mark.parametrize("name, kind, expected", MISC_DATA_REFUSALS)
def test_misc_data_put_errors_write_nothing(server, root, name, kind, expected):
    before = tree(root)
    assert error_of(put_item(server, name, kind, b"payload")) == expected
    assert tree(root) == before


def test_misc_data_item_that_cannot_be_read_or_written(server, root):
    (root / "run1" / "adc2mv_calibration").mkdir()
    assert error_of(get_item(server, "run1", "adc2mv_calibration")) == UNKNOWN
    assert error_of(put_item(server, "run1", "adc2mv_calibration", b"new")) == UNKNOWN
    assert (root / "run1" / "adc2mv_calibration").is_dir()
    assert sorted(p.name for p in (root / "run1").iterdir() if p.name.startswith(".")) == []


@pytest.mark.parametrize("target", [
    "{outside}/item",  # out of the root
    "../../outside/item",
    "../run1/readout_metadata",  # into another acquisition
    "timing_calibration",  # a link to itself
])
def test_misc_data_item_that_is_a_link_out_is_no_item(server, root, target):
    """The acquisition's items are its own files: a link to anything else is
    answered as an item that is not there, and nothing is served."""
    (root.parent / "outside" / "item").write_bytes(b"secret item")
    (root / "run1" / "readout_metadata").write_bytes(b"item of run1")
    make_acquisition(root / "linking")
    (root / "linking" / "timing_calibration").symlink_to(target.format(outside=root.parent / "outside"))
    missing = error_of(get_item(server, "linking", "adc2mv_calibration"))
    assert missing == INVALID
    for _ in range(2):  # the road that may wait, and the one whose pages are in memory
        assert error_of(get_item(server, "linking", "timing_calibration")) == missing


@pytest.mark.parametrize("method", ["GET", "PUT"])
@pytest.mark.parametrize("query", [
    "acquisition=run1",
    "type=readout_metadata",
    "acquisition=run1&type_name=readout_metadata",
    "acquisition=run1&type=readout_metadata&type=timing_calibration",
])
def test_misc_data_query_refusals(server, root, method, query):
    reply = server.request(method, "/acq/misc-data", query=query, body=b"body" if method == "PUT" else None)
    assert reply.status == 400
    assert reply.text.startswith("Failed to deserialize query string: ")
    assert not (root / "run1" / "readout_metadata").exists()


@pytest.mark.parametrize("name", ESCAPES)
def test_misc_data_names_never_leave_the_root(server, root, name):
    (root.parent / "outside" / "readout_metadata").write_bytes(b"outside item")
    before = around(root)
    put = server.put("/acq/misc-data", query=escape_query(name, root, type="readout_metadata"), body=b"overwrite")
    assert error_of(put) == NO_ACQUISITION
    got = server.get("/acq/misc-data", query=escape_query(name, root, type="readout_metadata"))
    assert error_of(got) == NO_ACQUISITION
    assert around(root) == before


def test_stored_data_routes_log_nothing(server, root):
    before = server.console_text()
    server.get("/acq/event", query={"acquisition": "run1", "index": 99})
    server.get("/acq/event", query={"acquisition": "nothing", "index": 0})
    get_item(server, "run1", "timing_calibration")
    put_item(server, "nothing", "timing_calibration", b"x")
    put_item(server, "run1", "timing_calibration", b"x")
    assert server.get("/acq/event", query={"acquisition": "run1", "index": 0}).status == 200
    assert server.console_text() == before


def test_concurrent_clients_on_different_acquisitions(server, root):
    for i in range(20):
        make_acquisition(root / f"acq{i}", [f"event {i}-{k}".encode() for k in range(4)], chunk_sizes=[1, 3])
    failures = []

    def client(i):
        try:
            item = os.urandom(10000 + i)
            for _ in range(3):
                assert put_item(server, f"acq{i}", KINDS[i % 4], item).status == 200
                for k in range(4):
                    assert server.get("/acq/event", query={"acquisition": f"acq{i}", "index": k}).body == \
                        f"event {i}-{k}".encode()
                assert get_item(server, f"acq{i}", KINDS[i % 4]).body == item
        except Exception as error:  # noqa: BLE001 - reported by the main thread
            failures.append((i, error))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ---- Bodies that never arrive whole ------------------------------------------

def raw_exchange(server, head, body=b"", half_close=True):
    """Sends `head` and `body` on a connection of its own, optionally closes the
    sending side, and returns whatever the server sent until it closed."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as sock:
        sock.sendall(head + body)
        if half_close:
            sock.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                break
            if not data:
                break
            received += data
            if not half_close and b"\r\n\r\n" in received:
                break
        return received


@pytest.mark.parametrize("length, expect_continue, answer", [
    (10**15, False, b""),  # refused at its head, or the peer gave up first
    (2**63, True, b"HTTP/1.1 507"),  # no disk holds it: refused before any byte is asked for
    (2**64 - 1, False, b""),
    (10**30, False, b"HTTP/1.1 400"),  # not a length at all
])
def test_huge_declared_length_is_refused_cleanly(server, root, length, expect_continue, answer):
    put_item(server, "run1", "readout_metadata", b"earlier item")
    before = tree(root)
    head = (f"PUT /acq/misc-data?acquisition=run1&type=readout_metadata HTTP/1.1\r\nHost: x\r\n"
            f"Content-Type: application/octet-stream\r\nContent-Length: {length}\r\n"
            + ("Expect: 100-continue\r\n" if expect_continue else "") + "\r\n").encode()
    received = raw_exchange(server, head, b"partial body " * 1000)
    assert received.startswith(answer)
    assert b"200 OK" not in received
    assert tree(root) == before
    assert get_item(server, "run1", "readout_metadata").body == b"earlier item"
    assert server.alive()


def test_huge_declared_length_with_the_peer_still_connected(server, root):
    """While a peer trickles a body that cannot end, other clients are served,
    and nothing of it is stored when it goes away."""
    head = (b"PUT /acq/misc-data?acquisition=run1&type=timing_calibration HTTP/1.1\r\nHost: x\r\n"
            b"Content-Length: 1000000000000\r\n\r\n")
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as sock:
        sock.sendall(head + b"x" * 100000)
        assert server.get("/acq/event", query={"acquisition": "run1", "index": 0}).body == EVENTS[0]
    assert server.get("/acq/event", query={"acquisition": "run1", "index": 1}).body == EVENTS[1]
    assert not (root / "run1" / "timing_calibration").exists()


# ---- Uploads that outlive their acquisition's name -------------------------------

def temporaries(directory):
    return sorted(p.name for p in pathlib.Path(directory).iterdir() if p.name.startswith("."))


FIRST_PIECE, REST = b"a" * 65536, b"b" * 65536


@contextlib.contextmanager
def upload_begun(server, root):
    """A connection whose upload of "readout_metadata" into "run1" has begun:
    its first piece is in the temporary file, REST is still to be sent."""
    head = (b"PUT /acq/misc-data?acquisition=run1&type=readout_metadata HTTP/1.1\r\nHost: x\r\n"
            + f"Content-Length: {len(FIRST_PIECE) + len(REST)}\r\n\r\n".encode())
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as sock:
        sock.sendall(head + FIRST_PIECE)
        assert eventually(lambda: temporaries(root / "run1") != [])
        yield sock


def rest_and_reply(sock):
    """Sends the rest of the body; the whole reply, whose body is JSON."""
    sock.sendall(REST)
    reply = b""
    while not reply.endswith((b"null", b"}")) and (data := sock.recv(65536)):
        reply += data
    return reply


@pytest.mark.parametrize("ending", ["finished", "aborted"])
def test_misc_data_upload_ends_inside_an_acquisition_moved_meanwhile(server, root, ending):
    """The upload works below the directory it began in: moved meanwhile, the
    item lands in the moved acquisition, or the temporary file goes from there."""
    assert put_item(server, "run1", "readout_metadata", b"earlier").status == 200
    with upload_begun(server, root) as sock:
        moved = server.put("/acq/move", query={"source_name": "run1", "dest_name": "moved"})
        assert moved.status == 200, moved
        if ending == "finished":
            reply = rest_and_reply(sock)
            assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(b"null"), reply
    moved = root / "moved"
    assert eventually(lambda: temporaries(moved) == []), temporaries(moved)
    expected = FIRST_PIECE + REST if ending == "finished" else b"earlier"
    assert (moved / "readout_metadata").read_bytes() == expected
    assert not (root / "run1").exists()


def test_misc_data_upload_into_an_acquisition_deleted_meanwhile(server, root):
    """An acquisition deleted while its item is uploaded is answered as one
    that is not there, and nothing of the item is left anywhere."""
    with upload_begun(server, root) as sock:
        deleted = server.request("DELETE", "/acq", query={"name": "run1"})
        assert deleted.status == 200, deleted
        reply = rest_and_reply(sock)
    assert reply.startswith(b"HTTP/1.1 400 "), reply
    assert reply.endswith(b'{"error_id":9,"message":"no acquisition with the given name"}'), reply
    assert not (root / "run1").exists()
    assert server.alive()


def test_details_while_misc_data_is_uploaded(server, root):
    """An item being replaced comes and goes as a temporary file: a walk that
    meets one that is gone by the time it looks counts what is there. (The
    walk's side of the race is shown step by step in the store's own tests;
    here the real one runs many times over.)"""
    uploads = 500
    failures = []

    def upload(kinds):
        for n in range(uploads):
            reply = put_item(server, "run1", kinds[n % len(kinds)], b"x" * (n % 7))
            if reply.status != 200:
                failures.append(("put", reply))

    uploaders = [threading.Thread(target=upload, args=(KINDS[i::2],)) for i in range(2)]
    for uploader in uploaders:
        uploader.start()
    shown = 0
    try:
        while any(uploader.is_alive() for uploader in uploaders) or shown < 100:
            route, query = [("/acq/show", {"name": "run1", "total_size": 1}),
                            ("/acq/show-all", {"total_size": 1})][shown % 2]
            reply = server.get(route, query=query)
            shown += 1
            if reply.status != 200:
                failures.append((route, reply))
    finally:
        for uploader in uploaders:
            uploader.join()
    assert failures == []
    size = sum(p.stat().st_size for p in (root / "run1").iterdir())
    assert server.get("/acq/show", query={"name": "run1", "total_size": 1}).json()["total_size"] == size


# ---- Descriptors or memory run out --------------------------------------------

@contextlib.contextmanager
def descriptors_spent(pid):
    """The process's limit on open files lowered to what it holds now and one
    more: the next connection takes the last one, and then no file opens."""
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    held = sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
    free = [n for n in range(held[-1] + 2) if n not in held]
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (free[0] + 1, hard))
    try:
        yield
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))


EXHAUSTED = (503, 14, "the server has run out of file descriptors or memory; try again later")


def test_misc_data_without_descriptors_answers_so(server, root):
    """A file that cannot be opened for want of descriptors is no reason to
    tell a client that its acquisition does not exist."""
    assert put_item(server, "run1", "readout_metadata", b"earlier").status == 200
    before = tree(root)
    with descriptors_spent(server.pid):
        got = error_of(get_item(server, "run1", "readout_metadata"))
        put = error_of(put_item(server, "run1", "readout_metadata", b"new"))
    assert (got, put) == (EXHAUSTED, EXHAUSTED)
    assert tree(root) == before
    assert get_item(server, "run1", "readout_metadata").body == b"earlier"


# ---- Operation records ---------------------------------------------------------

def test_operation_records(server):
    paths = server.get("/openapi.json").json()["paths"]
    event = paths["/acq/event"]["get"]
    assert event["tags"] == ["acquisition"] and event["operationId"] == "event"
    assert event["summary"] == "Fetch an event from an acquisition."
    assert event["description"] == ("Fetch an event from an acquisition.\n\n"
                                    "Gets a single event from an acquisition as raw binary.")
    assert [(p["name"], p["in"], p["required"], p["description"]) for p in event["parameters"]] == [
        ("acquisition", "query", True, "Name of the acquisition."),
        ("index", "query", True, "Index of the event within the acquisition.")]
    assert event["parameters"][1]["schema"]["minimum"] == 0
    assert event["responses"] == {
        "200": {"description": "Successfully retrieved acquisition information"},
        "400": {"description": "No acquisition with the given name, or the index is out of bounds."},
        "503": {"description": "Out of file descriptors or memory; the same request may succeed later"}}
    assert "requestBody" not in event

    get, put = paths["/acq/misc-data"]["get"], paths["/acq/misc-data"]["put"]
    assert (get["operationId"], get["summary"], get["description"]) == (
        "misc_data", "Get misc data from an acquisition", "Get misc data from an acquisition")
    assert (put["operationId"], put["summary"], put["description"]) == (
        "set_misc_data", "Set misc data for an acquisition", "Set misc data for an acquisition")
    for operation in (get, put):
        assert operation["tags"] == ["acquisition"]
        assert [(p["name"], p["required"], p["description"]) for p in operation["parameters"]] == [
            ("acquisition", True, "Name of the acquisition."), ("type", True, "Name of the misc data type")]
    busy = {"description": "Out of file descriptors or memory; the same request may succeed later"}
    assert get["responses"] == {
        "200": {"description": "Successfully retrieved misc data"},
        "400": {"description": "No acquisition with the given name or no such misc data"},
        "500": {"description": "Server failed to read misc data"},
        "503": busy}
    assert put["responses"] == {
        "200": {"description": "Successfully set misc data"},
        "400": {"description": "No acquisition with the given name or no such misc data"},
        "500": {"description": "Server failed to write misc data"},
        "503": busy,
        "507": {"description": "The item would leave less free space than the store keeps for events"}}
    assert put["requestBody"] == {
        "description": "Raw misc data", "required": True,
        "content": {"application/octet-stream": {"schema": {"type": "string", "format": "binary"}}}}
