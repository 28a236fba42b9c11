"""Misc-data uploads never take the space the board's events need: on a small
file system of its own (a tmpfs, where one can be mounted), a PUT that would
leave less free than the reserve is refused with 507, whether its length is
declared at its head or only shows while its body streams, and it leaves no
file behind; nor does an upload that stalls."""

import contextlib
import json
import os
import pathlib
import socket
import sys
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "velloc" / "python_api" / "tests"))
from velloc_files import make_acquisition  # noqa: E402
from kestrova_testsupport import DEADLINE, eventually  # noqa: E402
from live_server import LiveServer, free_bytes, small_file_system  # noqa: E402

MiB = 1 << 20
SIZE = 16 * MiB
RESERVE = 4 * MiB
TARGET = "/acq/misc-data?acquisition=run&type=readout_metadata"
NO_SPACE = (507, 15, "not enough free space on the output's file system")


@pytest.fixture
def small(tmp_path):
    """A server whose output directory is a 16 MiB tmpfs, keeping 4 MiB free,
    and its progress limit short, for uploads that stall."""
    with small_file_system(SIZE) as mount:
        root = mount / "root"
        root.mkdir()
        make_acquisition(root / "run")
        settings = {"free_space_bytes": RESERVE, "free_space_percent": 0, "progress_timeout": 0.5}
        live = LiveServer(root, tmp_path / "data-home", settings=settings).start()
        try:
            yield live
        finally:
            assert live.stop() == 0


def leftovers(server):
    return sorted(p.name for p in (pathlib.Path(server.root) / "run").iterdir() if p.name.startswith("."))


def put_raw(server, head, body=b"", before_body=None):
    """Sends `head`, then (after `before_body`, when given) `body` from a thread
    of its own, which stops quietly once the server closes; the reply."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as sock:
        sock.sendall(head)
        if before_body is not None:
            before_body()

        def send():
            with contextlib.suppress(OSError):
                sock.sendall(body)
        sender = threading.Thread(target=send)
        sender.start()
        reply = b""
        with contextlib.suppress(ConnectionResetError):
            while data := sock.recv(65536):
                reply += data
                if b"\r\n\r\n" in reply and reply.endswith((b"}", b"null")):
                    break
        with contextlib.suppress(OSError):  # the server may have reset it already
            sock.shutdown(socket.SHUT_RDWR)
        sender.join()
    return reply


def status_and_error(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    if status == 200:
        return status, body
    error = json.loads(body)
    return status, error["error_id"], error["message"]


def fixed_head(length, expect_continue=False):
    return (f"PUT {TARGET} HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n"
            + ("Expect: 100-continue\r\n" if expect_continue else "") + "\r\n").encode()


def chunked(body, piece=256 * 1024):
    out = b""
    for start in range(0, len(body), piece):
        part = body[start:start + piece]
        out += f"{len(part):x}\r\n".encode() + part + b"\r\n"
    return out + b"0\r\n\r\n"


CHUNKED_HEAD = f"PUT {TARGET} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n".encode()


def test_an_upload_that_leaves_the_reserve_is_stored(small):
    item = os.urandom(SIZE - RESERVE - 2 * MiB)
    assert status_and_error(put_raw(small, fixed_head(len(item)), item)) == (200, b"null")
    assert (pathlib.Path(small.root) / "run" / "readout_metadata").read_bytes() == item
    assert leftovers(small) == []
    got = small.get("/acq/misc-data", query={"acquisition": "run", "type": "readout_metadata"})
    assert (got.status, got.body == item) == (200, True)


@pytest.mark.parametrize("framing", ["declared", "declared, expecting 100-continue", "chunked"])
def test_an_upload_past_the_reserve_is_refused(small, framing):
    item = os.urandom(SIZE - RESERVE // 2)
    if framing == "chunked":
        reply = put_raw(small, CHUNKED_HEAD, chunked(item))
    else:
        reply = put_raw(small, fixed_head(len(item), "100-continue" in framing), item)
    assert not reply.startswith(b"HTTP/1.1 100 "), reply[:200]
    assert status_and_error(reply) == NO_SPACE
    assert eventually(lambda: leftovers(small) == [])
    assert not (pathlib.Path(small.root) / "run" / "readout_metadata").exists()
    assert free_bytes(small.root) > SIZE - MiB


def test_space_taken_while_the_body_streams_is_seen(small):
    """The head's length fits; by the time the body comes, something else took
    the room, and the upload stops before it eats into the reserve."""
    item = os.urandom(8 * MiB)
    other = pathlib.Path(small.root).parent / "other"

    def take_room():
        other.write_bytes(bytes(6 * MiB))
    reply = put_raw(small, fixed_head(len(item)), item, before_body=take_room)
    assert status_and_error(reply) == NO_SPACE
    assert eventually(lambda: leftovers(small) == [])
    assert free_bytes(small.root) >= RESERVE


def test_a_stalled_upload_leaves_no_temporary_file(small):
    with socket.create_connection(("127.0.0.1", small.port), timeout=DEADLINE) as sock:
        sock.sendall(fixed_head(4 * MiB) + os.urandom(MiB))
        assert eventually(lambda: leftovers(small) != [])
        # The server gives up on the body after its progress limit.
        assert eventually(lambda: leftovers(small) == [])
    assert not (pathlib.Path(small.root) / "run" / "readout_metadata").exists()
    assert free_bytes(small.root) > SIZE - MiB
