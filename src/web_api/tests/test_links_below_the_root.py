"""Symbolic links that another local user placed inside the output directory:
the server never creates, writes or reads a file of an acquisition through a
link that leaves the directory, and the files outside stay as they were."""

import os

import pytest

from kestrova_testsupport import eventually
from live_server import receiver_of
from tree_snapshot import snapshot

METADATA = "params:\n  model: skellan\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"
SECRET = b"params: {model: secret}\n"


def make_acquisition(path):
    os.makedirs(path)
    with open(os.path.join(path, "metadata.yml"), "w") as f:
        f.write(METADATA)


def outside_files(outside):
    """Every file below the directory beside the root, with its content."""
    found = {}
    for directory, _, names in os.walk(outside):
        for name in names:
            with open(os.path.join(directory, name), "rb") as f:
                found[os.path.join(directory, name)] = f.read()
    return found


@pytest.fixture
def outside(server):
    """A directory beside the root holding an acquisition and a secret file."""
    path = os.path.join(os.path.dirname(server.root), "outside")
    make_acquisition(os.path.join(path, "victim"))
    with open(os.path.join(path, "secret"), "wb") as f:
        f.write(SECRET)
    return path


def link(server, name, target):
    os.symlink(target, os.path.join(server.root, name))


def read_refusals(server, outside):
    """Each case places its links, then asks; no reply may carry the secret."""
    secret = os.path.join(outside, "secret")
    run = os.path.join(server.root, "run")
    make_acquisition(run)
    return {
        "linked metadata.yml": (
            lambda: (make_acquisition(os.path.join(server.root, "meta")),
                     os.remove(os.path.join(server.root, "meta", "metadata.yml")),
                     link(server, "meta/metadata.yml", secret)),
            lambda: server.get("/acq/show", query={"name": "meta", "metadata": 1})),
        "linked metadata.yml, relative": (
            lambda: (make_acquisition(os.path.join(server.root, "meta")),
                     os.remove(os.path.join(server.root, "meta", "metadata.yml")),
                     link(server, "meta/metadata.yml", "../../outside/secret")),
            lambda: server.get("/acq/show", query={"name": "meta", "metadata": 1})),
        "linked misc item": (
            lambda: link(server, "run/readout_metadata", secret),
            lambda: server.get("/acq/misc-data", query={"acquisition": "run", "type": "readout_metadata"})),
        "linked acquisition directory in show-all": (
            lambda: link(server, "escape", os.path.join(outside, "victim")),
            lambda: server.get("/acq/show-all", query={"metadata": 1, "path": 1})),
    }


CASES = ["linked metadata.yml", "linked metadata.yml, relative", "linked misc item",
         "linked acquisition directory in show-all"]


@pytest.mark.parametrize("case", CASES)
def test_links_leaving_the_root_are_not_read(server, outside, case):
    place, ask = read_refusals(server, outside)[case]
    place()
    before = outside_files(outside)
    reply = ask()
    assert b"secret" not in reply.body, reply
    if case.endswith("show-all"):
        assert reply.status == 200 and set(reply.json()) == {"run"}, reply
    elif case == "linked misc item":  # as an item that is not there
        assert reply.status == 400 and reply.json()["error_id"] == 1, reply
    else:
        assert reply.status in (400, 500), reply
    assert outside_files(outside) == before


@pytest.mark.parametrize("target", ["dangling", "empty file"])
def test_the_writer_does_not_follow_chunk_links(server, board, outside, target):
    run = os.path.join(server.root, "run")
    make_acquisition(run)
    assert server.put("/connection/udp", query={"board": "%s:%d" % board.address,
                                                "receiver": "127.0.0.1:0"}).status == 200
    assert server.put("/server/data-format", query={"model": "skellan", "events": "eeff",
                                                    "answers": "face"}).status == 200
    board.receiver = receiver_of(server)
    assert server.put("/acq/output", query={"name": "run"}).status == 200
    # Planted once the output is chosen: chosen afterwards, it would be refused.
    for name in ("0.bin", "0.idx"):
        aim = os.path.join(outside, "planted-" + name)
        if target == "empty file":
            open(aim, "wb").close()
        os.symlink(aim, os.path.join(run, name))
    before = outside_files(outside)
    events = [bytes((n * 7 + i) % 0xE0 for i in range(40)) + b"\xee\xff" for n in range(20)]
    board.stream(b"".join(events))

    # Readers below the root end at the links, so the writer stores nothing
    # beyond them, where nobody would find its events: it drops them and says so.
    assert eventually(lambda: "neither free nor readable" in server.console_text())
    assert not os.path.lexists(os.path.join(run, "1.bin"))
    assert not os.path.lexists(os.path.join(run, "1.idx"))
    assert outside_files(outside) == before


def outcome(reply):
    body = reply.json()
    return reply.status, body if reply.status == 200 else body["error_id"]


# A name that is a link, or reaches through one, is refused by every route,
# whether the link leads inside the root or out of it; neither the link nor
# what it leads to changes.
LINKED_NAMES = {
    # route: (method, path, query, body, refusal)
    "delete a link inside": ("DELETE", "/acq", {"name": "inner"}, None, 9),
    "delete a link out": ("DELETE", "/acq", {"name": "escape"}, None, 9),
    "delete through a link": ("DELETE", "/acq", {"name": "inner-dir/run"}, None, 9),
    "show a link inside": ("GET", "/acq/show", {"name": "inner", "len": 1}, None, 9),
    "event through a link": ("GET", "/acq/event", {"acquisition": "inner-dir/run", "index": 0}, None, 9),
    "output a link inside": ("PUT", "/acq/output", {"name": "inner"}, None, 9),
    "move a link inside": ("PUT", "/acq/move", {"source_name": "inner", "dest_name": "moved"}, None, 8),
    "move through a link": ("PUT", "/acq/move", {"source_name": "run", "dest_name": "inner-dir/moved"}, None, 1),
    "move out through a link": ("PUT", "/acq/move", {"source_name": "run", "dest_name": "escape-dir/moved"}, None, 1),
    "create through a link": ("POST", "/acq", {"name": "inner-dir/new"}, {"metadata": METADATA}, 8),
    "create out through a link": ("POST", "/acq", {"name": "escape-dir/new"}, {"metadata": METADATA}, 8),
}


@pytest.mark.parametrize("case", list(LINKED_NAMES))
def test_names_that_are_links_are_refused(server, outside, case):
    make_acquisition(os.path.join(server.root, "run"))
    make_acquisition(os.path.join(server.root, "dir", "run"))
    link(server, "inner", os.path.join(server.root, "run"))
    link(server, "inner-dir", "dir")
    link(server, "escape", os.path.join(outside, "victim"))
    link(server, "escape-dir", outside)
    around = os.path.dirname(server.root)
    logs = {os.path.join(around, "data-home")}
    before = snapshot(around, skip=logs)
    method, path, query, body, refusal = LINKED_NAMES[case]
    reply = server.request(method, path, query=query, json_body=body)
    assert outcome(reply) == (400, refusal), reply
    assert snapshot(around, skip=logs) == before
    assert server.get("/acq/output").json() == {"name": None}
