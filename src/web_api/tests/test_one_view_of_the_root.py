"""The server's one view of its output directory: the directory it opened at
start, whatever happens to the path afterwards, and a clear answer when it
cannot open what a request needs for want of descriptors."""

import http.client
import json
import os
import resource
import struct

import pytest
from kestrova_testsupport import DEADLINE

METADATA = "params:\n  model: skellan\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"


def make_acquisition(path, events=0):
    """An acquisition whose chunk 0 holds `events` events, event i being the byte i four times."""
    os.makedirs(path)
    with open(os.path.join(path, "metadata.yml"), "w") as f:
        f.write(METADATA)
    if not events:
        return
    header = struct.pack("<HHI", 1, 0, len(METADATA)) + METADATA.encode()
    with open(os.path.join(path, "0.bin"), "wb") as f:
        f.write(header + b"".join(bytes([i]) * 4 for i in range(events)))
    with open(os.path.join(path, "0.idx"), "wb") as f:
        f.write(b"".join(struct.pack("<II", len(header) + 4 * i, 4) for i in range(events)))


def outcome(reply):
    body = reply.json()
    return reply.status, body if reply.status == 200 else body["error_id"]


# An operator renames the output directory away and makes a new one at its
# path: every route goes on with the directory the server opened, never a mix.
def test_the_output_directory_replaced_while_running(server):
    make_acquisition(os.path.join(server.root, "first"), events=3)
    assert outcome(server.get("/acq/list")) == (200, {"acquisitions": ["first"]})
    moved = server.root + ".old"
    os.rename(server.root, moved)
    os.mkdir(server.root)
    make_acquisition(os.path.join(server.root, "stranger"))

    assert outcome(server.request("POST", "/acq", query={"name": "second"},
                                  json_body={"metadata": METADATA})) == (200, None)
    assert sorted(os.listdir(moved)) == ["first", "second"]
    assert os.listdir(server.root) == ["stranger"]
    assert sorted(server.get("/acq/list").json()["acquisitions"]) == ["first", "second"]
    assert server.get("/acq/show", query={"name": "second", "len": 1}).json()["len"] == 0
    assert outcome(server.get("/acq/show", query={"name": "stranger"})) == (400, 9)
    assert sorted(server.get("/acq/show-all").json()) == ["first", "second"]
    assert server.get("/acq/event", query={"acquisition": "first", "index": 2}).body == b"\x02" * 4
    assert outcome(server.put("/acq/output", query={"name": "second"})) == (200, None)
    assert outcome(server.put("/acq/output", query={"name": "stranger"})) == (400, 9)
    assert outcome(server.put("/acq/output", query={})) == (200, None)
    assert outcome(server.put("/acq/move", query={"source_name": "second", "dest_name": "third"})) == (200, None)
    assert outcome(server.request("DELETE", "/acq", query={"name": "first"})) == (200, None)
    assert os.listdir(moved) == ["third"]
    assert os.listdir(server.root) == ["stranger"]


class Connection:
    """One kept-alive connection: requests on it need no new descriptor in the server."""

    def __init__(self, server):
        self.conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE)

    def request(self, method, path, query="", body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.conn.request(method, path + ("?" + query if query else ""),
                          body=None if body is None else json.dumps(body), headers=headers)
        response = self.conn.getresponse()
        data = response.read()
        return response.status, json.loads(data) if response.getheader("content-type") == "application/json" else data

    def close(self):
        self.conn.close()


def lowest_free_descriptor(pid):
    used = {int(entry) for entry in os.listdir(f"/proc/{pid}/fd")}
    free = 0
    while free in used:
        free += 1
    return free


# Each directory route, with a request that would succeed had the server a
# descriptor to spare.
SHORT_OF_DESCRIPTORS = {
    "list": ("GET", "/acq/list", "", None),
    "show": ("GET", "/acq/show", "name=run&len=1", None),
    "show-all": ("GET", "/acq/show-all", "len=1", None),
    "output": ("PUT", "/acq/output", "name=run", None),
    "event": ("GET", "/acq/event", "acquisition=run&index=1", None),
    "delete": ("DELETE", "/acq", "name=sub/run", None),
    "move": ("PUT", "/acq/move", "source_name=sub/run&dest_name=sub/moved", None),
    "create": ("POST", "/acq", "name=sub/new", {"metadata": METADATA}),
}


# With every descriptor of the process taken, a directory route says so (503)
# and changes nothing: never "no acquisition with the given name", never an
# empty list. Once descriptors are free again, the same request succeeds.
@pytest.mark.parametrize("route", list(SHORT_OF_DESCRIPTORS))
def test_short_of_descriptors_is_said_so(server, route):
    make_acquisition(os.path.join(server.root, "run"), events=3)
    make_acquisition(os.path.join(server.root, "sub", "run"), events=3)
    method, path, query, body = SHORT_OF_DESCRIPTORS[route]
    connection = Connection(server)
    try:
        assert connection.request("GET", "/acq/output")[0] == 200
        before = sorted(os.walk(server.root))
        limits = resource.prlimit(server.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (lowest_free_descriptor(server.pid), limits[1]))
        try:
            status, reply = connection.request(method, path, query, body)
        finally:
            resource.prlimit(server.pid, resource.RLIMIT_NOFILE, limits)
        assert (status, reply["error_id"]) == (503, 14), reply
        assert "descriptors" in reply["message"]
        assert sorted(os.walk(server.root)) == before
        assert connection.request(method, path, query, body)[0] == 200
    finally:
        connection.close()
