"""The acquisition routes against a running server: creating, deleting, moving
and listing acquisitions, the output acquisition and acquisition details."""

import os
import threading
import urllib.parse

import pytest

from tree_snapshot import snapshot

META = "params:\n  model: quenmarv3\n  channels: 1\n  windows: 1\n  samples: 4\nregisters:\n"
PLAIN = "text/plain; charset=utf-8"
ALL_FLAGS = {"path": 1, "metadata": 1, "len": 1, "chunk_count": 1, "total_size": 1}
NO_DETAILS = dict.fromkeys(["path", "metadata", "len", "chunk_count", "total_size"])


# ---- helpers ------------------------------------------------------------------

def make_acq(root, name, chunks=(), misc=None):
    """An acquisition on disk; `chunks` gives the event count of chunk 0, 1, ..."""
    path = os.path.join(root, name)
    os.makedirs(path)
    with open(os.path.join(path, "metadata.yml"), "w") as f:
        f.write(META)
    for number, events in enumerate(chunks):
        with open(os.path.join(path, f"{number}.bin"), "wb") as f:
            f.write(b"\x01" * (8 + 4 * events))
        with open(os.path.join(path, f"{number}.idx"), "wb") as f:
            f.write(b"\x00" * (8 * events))
    for kind, data in (misc or {}).items():
        with open(os.path.join(path, kind), "wb") as f:
            f.write(data)
    return path


def make_undecodable_acq(root):
    """An acquisition whose directory name is not UTF-8."""
    path = os.path.join(os.fsencode(root), b"bad\xff")
    os.mkdir(path)
    with open(os.path.join(path, b"metadata.yml"), "w") as f:
        f.write(META)


def make_dir(root, name):
    os.makedirs(os.path.join(root, name))


def make_file(root, name):
    with open(os.path.join(root, name), "w") as f:
        f.write("not an acquisition")


def files_size(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, names in os.walk(path) for f in names)


def outcome(reply):
    """200 with its JSON, an ErrorResponse as (status, error_id), or a plain refusal as (status, "plain")."""
    if reply.headers.get("content-type") == PLAIN:
        return reply.status, "plain"
    body = reply.json()
    if reply.status == 200:
        return 200, body
    assert body["message"], body
    return reply.status, body["error_id"]


def create(server, name, metadata=META):
    return server.request("POST", "/acq", query={"name": name}, json_body={"metadata": metadata})


def output(server):
    reply = server.get("/acq/output")
    assert reply.status == 200, reply
    return reply.json()["name"]


def set_output(server, name):
    return server.put("/acq/output", query=None if name is None else {"name": name})


def entries(root):
    return sorted(os.listdir(root))


# ---- POST "/acq" ----------------------------------------------------------------

@pytest.mark.parametrize("setup, name, metadata, expected, made", [
    ([], "run", META, (200, None), "run"),
    ([], "run/", META, (200, None), "run"),
    (["dir:sub"], "sub/run", META, (200, None), "sub/run"),
    (["acq:run"], "run", META, (400, 7), None),
    (["dir:run"], "run", META, (400, 7), None),
    (["file:run"], "run", META, (400, 7), None),
    ([], "", META, (400, 7), None),
    ([], ".", META, (400, 7), None),
    ([], "run", "params: [unclosed", (400, 1), None),
    ([], "run", "params: 3\n", (400, 1), None),
    ([], "", "not metadata", (400, 1), None),
    ([], "missing/run", META, (400, 8), None),
    ([], "..", META, (400, 8), None),
])
def test_create(server, setup, name, metadata, expected, made):
    build(server.root, setup)
    before = snapshot(server.root)
    assert outcome(create(server, name, metadata)) == expected
    if made is None:
        assert snapshot(server.root) == before
        return
    with open(os.path.join(server.root, made, "metadata.yml")) as f:
        assert "quenmarv3" in f.read()


def build(root, setup):
    makers = {"acq": make_acq, "dir": make_dir, "file": make_file}
    for item in setup:
        kind, name = item.split(":", 1)
        makers[kind](root, name)


@pytest.mark.parametrize("query, body, content_type, expected", [
    ("name=a", b'{"metadata": "x"}', "text/plain", (415, "plain")),
    ("", b'{"metadata": "x"}', "application/json", (400, "plain")),
    ("nam=a", b"{", "text/plain", (400, "plain")),
    ("name=a&name=b", b'{"metadata": "x"}', "application/json", (400, "plain")),
    ("name=a", b"{", "application/json", (400, "plain")),
    ("name=a", b'{"other": 1}', "application/json", (422, "plain")),
])
def test_create_refuses_unreadable_requests(server, query, body, content_type, expected):
    reply = server.request("POST", "/acq", query=query, body=body, headers={"Content-Type": content_type})
    assert outcome(reply) == expected
    assert entries(server.root) == []


def test_create_stores_the_metadata_as_parsed(server):
    text = "# a comment\nparams: {model: quenmarv3, channels: 1, windows: 1, samples: 4}\nregisters: {}\n"
    assert outcome(create(server, "run", text)) == (200, None)
    with open(os.path.join(server.root, "run", "metadata.yml")) as f:
        stored = f.read()
    assert "comment" not in stored and "model: quenmarv3" in stored


def test_create_removes_the_directory_when_the_metadata_cannot_be_written(full_server):
    server = full_server()
    assert outcome(create(server, "run")) == (500, 0)
    assert entries(server.root) == ["filler"]
    assert "error=unknown error occurred" in server.console_text()
    os.remove(os.path.join(server.root, "filler"))
    assert outcome(create(server, "run")) == (200, None)


def test_create_at_the_path_limit(server):
    # Every file of the new directory is made below its descriptor, so a name
    # just short of the system's path limit takes its metadata as well.
    parent = server.root
    while len(parent) < 3800:
        parent = os.path.join(parent, "p" * 200)
    os.makedirs(parent)
    name = os.path.relpath(os.path.join(parent, "t" * (4090 - len(parent) - 1)), server.root)
    assert outcome(create(server, name)) == (200, None)
    assert server.get("/acq/show", query={"name": name, "len": 1}).json()["len"] == 0


# ---- DELETE "/acq" ----------------------------------------------------------------

@pytest.mark.parametrize("setup, name, expected, gone", [
    (["acq:run"], "run", (200, None), "run"),
    (["acq:run"], "run/", (200, None), "run"),
    (["acq:run"], "./run", (200, None), "run"),
    (["acq:sub/run"], "sub/run", (200, None), "sub/run"),
    (["dir:plain"], "plain", (200, None), "plain"),
    ([], "missing", (400, 8), None),
    (["file:file"], "file/..", (400, 9), None),
    (["file:file"], "file", (400, 9), None),
    (["acq:run"], "", (400, 9), None),
    (["acq:run"], ".", (400, 9), None),
    (["acq:run"], "run/..", (400, 9), None),
    (["acq:run"], "..", (400, 9), None),
])
def test_delete(server, setup, name, expected, gone):
    build(server.root, setup)
    before = snapshot(server.root)
    assert outcome(server.request("DELETE", "/acq", query={"name": name})) == expected
    if gone is None:
        assert snapshot(server.root) == before
    else:
        assert not os.path.exists(os.path.join(server.root, gone))


def test_delete_removes_links_not_what_they_point_to(server, tmp_path):
    victim = make_acq(str(tmp_path / "outside"), "victim", (2,))
    before = snapshot(str(tmp_path / "outside"))
    path = make_acq(server.root, "run")
    os.symlink(victim, os.path.join(path, "to-acquisition"))
    os.symlink(os.path.join(victim, "metadata.yml"), os.path.join(path, "to-file"))
    assert server.get("/acq/show", query={"name": "run", "total_size": 1}).json()["total_size"] == sum(
        os.lstat(os.path.join(path, name)).st_size for name in os.listdir(path))
    assert outcome(server.request("DELETE", "/acq", query={"name": "run"})) == (200, None)
    assert entries(server.root) == []
    assert snapshot(str(tmp_path / "outside")) == before


@pytest.mark.parametrize("query", ["", "name=a&name=a", "nam=a"])
def test_delete_refuses_unreadable_queries(server, query):
    make_acq(server.root, "a")
    assert outcome(server.request("DELETE", "/acq", query=query)) == (400, "plain")
    assert entries(server.root) == ["a"]
    assert " ERROR " not in server.console_text()


# However the output is named, removing it (or a directory above it) stops the
# output first. A link to it is no name of it: deleting the link is refused,
# and the output stays.
@pytest.mark.parametrize("output_name, deleted", [
    ("run", "run"),
    ("run", "run/"),
    ("run", "./run"),
    ("run", "link"),
    ("sub/run", "sub"),
])
def test_delete_stops_the_output_at_or_below(server, output_name, deleted):
    make_acq(server.root, output_name)
    os.symlink(os.path.join(server.root, "run"), os.path.join(server.root, "link"))
    assert outcome(set_output(server, output_name)) == (200, None)
    if deleted == "link":
        assert outcome(server.request("DELETE", "/acq", query={"name": deleted})) == (400, 9)
        assert output(server) == "run"
        assert os.path.isdir(os.path.join(server.root, output_name))
        return
    assert outcome(server.request("DELETE", "/acq", query={"name": deleted})) == (200, None)
    assert output(server) is None
    assert not os.path.exists(os.path.join(server.root, output_name))


@pytest.mark.parametrize("deleted", ["other", "run2", "ru"])
def test_delete_elsewhere_keeps_the_output(server, deleted):
    for name in ("run", "run2", "ru", "other"):
        make_acq(server.root, name)
    assert outcome(set_output(server, "run")) == (200, None)
    assert outcome(server.request("DELETE", "/acq", query={"name": deleted})) == (200, None)
    assert output(server) == "run"


# ---- PUT "/acq/move" --------------------------------------------------------------

# `after`: the root's entries afterwards; `moved`: where the acquisition then is.
@pytest.mark.parametrize("setup, source, dest, expected, after, moved", [
    (["acq:a"], "a", "b", (200, None), ["b"], "b"),
    (["acq:a", "dir:sub"], "a", "sub/b", (200, None), ["sub"], "sub/b"),
    (["acq:sub/a"], "sub/a", "b", (200, None), ["b", "sub"], "b"),
    (["acq:a"], "a", "a", (200, None), ["a"], "a"),
    (["acq:a"], "a", "./a/", (200, None), ["a"], "a"),
    (["acq:a", "acq:c"], "a", "c", (400, 1), ["a", "c"], "a"),
    (["acq:a", "dir:c"], "a", "c", (400, 1), ["a", "c"], "a"),
    (["acq:a", "file:c"], "a", "c", (400, 1), ["a", "c"], "a"),
    (["acq:a"], "a", "", (400, 1), ["a"], "a"),
    (["acq:a"], "a", "..", (400, 1), ["a"], "a"),
    ([], "missing", "b", (400, 8), [], None),
    (["dir:plain"], "plain", "b", (400, 8), ["plain"], None),
    (["acq:a"], "", "b", (400, 8), ["a"], "a"),
    (["acq:a"], "a", "nodir/b", (400, 1), ["a"], "a"),
    (["acq:a"], "a", "a/inner", (400, 1), ["a"], "a"),
])
def test_move(server, setup, source, dest, expected, after, moved):
    build(server.root, setup)
    reply = server.put("/acq/move", query={"source_name": source, "dest_name": dest})
    assert outcome(reply) == expected
    assert entries(server.root) == after
    if moved is not None:
        assert entries(os.path.join(server.root, moved)) == ["metadata.yml"]
    assert " ERROR " not in server.console_text()


# Destinations the file system refuses: a move answers 400, its reply for a
# destination it cannot take, as a create answers 400 for the same name.
@pytest.mark.parametrize("dest, created", [
    pytest.param("n" * 256, (400, 8), id="name of 256 bytes"),
    pytest.param("n" * 4096, (400, 8), id="name of 4096 bytes"),
    pytest.param("n" * 256 + "/b", (400, 8), id="parent of 256 bytes"),
    ("nodir/b", (400, 8)),
    ("nodir/deeper/b", (400, 8)),
    ("file/b", (400, 8)),
    ("a/inner/deeper", (400, 8)),
    ("a/inner", None),  # inside itself; a new acquisition may be made there
])
def test_move_refuses_what_the_file_system_refuses(server, dest, created):
    make_acq(server.root, "a")
    make_file(server.root, "file")
    before = snapshot(server.root)
    assert outcome(server.put("/acq/move", query={"source_name": "a", "dest_name": dest})) == (400, 1)
    assert snapshot(server.root) == before
    if created is not None:
        assert outcome(create(server, dest)) == created
        assert snapshot(server.root) == before


@pytest.mark.parametrize("query", ["source_name=a", "dest_name=b", "source_name=a&source_name=a&dest_name=b"])
def test_move_refuses_unreadable_queries(server, query):
    make_acq(server.root, "a")
    assert outcome(server.put("/acq/move", query=query)) == (400, "plain")
    assert entries(server.root) == ["a"]


# The writer of the output would go on below a path that is gone.
@pytest.mark.parametrize("output_name, source", [("a", "a"), ("a", "a/"), ("sub/a", "sub")])
def test_move_refuses_the_output(server, output_name, source):
    make_acq(server.root, source.rstrip("/"))
    if output_name != source.rstrip("/"):
        make_acq(server.root, output_name)
    assert outcome(set_output(server, output_name)) == (200, None)
    reply = server.put("/acq/move", query={"source_name": source, "dest_name": "b"})
    assert outcome(reply) == (400, 1)
    assert os.path.isdir(os.path.join(server.root, output_name))
    assert output(server) == "a"
    assert outcome(set_output(server, None)) == (200, None)
    assert outcome(server.put("/acq/move", query={"source_name": source, "dest_name": "b"})) == (200, None)


# ---- GET "/acq/list" --------------------------------------------------------------

@pytest.mark.parametrize("setup, query, listed", [
    ([], None, []),
    (["acq:a", "acq:b", "dir:plain", "file:file", "acq:sub/deep"], None, ["a", "b"]),
    (["acq:a"], "unknown=1&name=x", ["a"]),
    (["acq:a", "link:a>linked"], None, ["a"]),  # a link is no name of an acquisition
    (["dir:plain", "link:plain>linked"], None, []),
])
def test_list(server, setup, query, listed):
    for item in setup:
        if item.startswith("link:"):
            target, link = item[5:].split(">")
            os.symlink(os.path.join(server.root, target), os.path.join(server.root, link))
        else:
            build(server.root, [item])
    reply = server.get("/acq/list", query=query)
    assert reply.status == 200 and reply.headers["content-type"] == "application/json"
    assert list(reply.json()) == ["acquisitions"]
    assert sorted(reply.json()["acquisitions"]) == listed


def test_list_leaves_out_names_that_are_not_text(server):
    make_acq(server.root, "a")
    make_undecodable_acq(server.root)
    assert server.get("/acq/list").json() == {"acquisitions": ["a"]}


# ---- GET and PUT "/acq/output" -------------------------------------------------------

# Each row: the PUT's name (None: no query), its outcome, and what GET reports
# after it, starting from output "a".
@pytest.mark.parametrize("name, expected, reported", [
    ("b", (200, None), "b"),
    ("a", (200, None), "a"),
    ("sub/c", (200, None), "c"),
    ("./b/", (200, None), "b"),
    (None, (200, None), None),
    ("missing", (400, 9), "a"),
    ("plain", (400, 9), "a"),
    ("file", (400, 9), "a"),
    ("", (400, 9), "a"),
    (".", (400, 9), "a"),
    ("..", (400, 9), "a"),
])
def test_set_output(server, name, expected, reported):
    for acq in ("a", "b", "sub/c"):
        make_acq(server.root, acq)
    make_dir(server.root, "plain")
    make_file(server.root, "file")
    assert output(server) is None
    assert outcome(set_output(server, "a")) == (200, None)
    reply = set_output(server, name)
    assert outcome(reply) == expected
    assert output(server) == reported
    if expected[0] != 200:
        assert "error=no acquisition with the given name" in server.console_text()


def test_output_cleared_without_query_and_refused_twice(server):
    assert outcome(set_output(server, None)) == (200, None)
    assert output(server) is None
    reply = server.put("/acq/output", query="name=a&name=b")
    assert outcome(reply) == (400, "plain")
    reply = server.get("/acq/output", query="name=ignored")
    assert reply.json() == {"name": None} and reply.headers["content-type"] == "application/json"


# ---- GET "/acq/show" and "/acq/show-all" ---------------------------------------------

def details_of(root, name, chunks, misc=None):
    path = os.path.join(os.path.realpath(root), name)
    return {"path": path, "metadata": META, "len": sum(chunks), "chunk_count": len(chunks),
            "total_size": files_size(path)}


@pytest.mark.parametrize("flags, selected", [
    ({}, []),
    (ALL_FLAGS, list(ALL_FLAGS)),
    ({"path": 0, "metadata": 9, "len": 0, "chunk_count": 1}, ["metadata", "chunk_count"]),
    ({"total_size": 18446744073709551615}, ["total_size"]),
    ({"len": 1, "unknown": "x"}, ["len"]),
])
@pytest.mark.parametrize("chunks", [(), (3, 5)])
def test_show(server, flags, selected, chunks):
    make_acq(server.root, "acq", chunks, misc={"timing_calibration": b"12345"})
    reply = server.get("/acq/show", query=dict(flags, name="acq"))
    assert reply.status == 200, reply
    full = details_of(server.root, "acq", chunks)
    assert list(reply.json()) == list(NO_DETAILS)
    assert reply.json() == {key: full[key] if key in selected else None for key in NO_DETAILS}


@pytest.mark.parametrize("setup, query, expected", [
    ([], {"name": "missing", "len": 1}, (400, 9)),
    (["file:file"], {"name": "file"}, (400, 9)),
    (["dir:plain"], {"name": "plain", "path": 1}, (400, 9)),
    (["acq:a"], {"name": "a", "len": "yes"}, (400, "plain")),
    (["acq:a"], {"name": "a", "len": -1}, (400, "plain")),
    (["acq:a"], {"len": 1}, (400, "plain")),
    (["acq:a"], "name=a&name=a", (400, "plain")),
])
def test_show_refusals(server, setup, query, expected):
    build(server.root, setup)
    assert outcome(server.get("/acq/show", query=query)) == expected


# A detail that cannot be read fails the request; unselected it is not read.
@pytest.mark.parametrize("route, query", [("/acq/show", {"name": "bad"}), ("/acq/show-all", {})])
def test_details_of_unreadable_metadata(server, route, query):
    make_acq(server.root, "good")
    path = make_acq(server.root, "bad")
    with open(os.path.join(path, "metadata.yml"), "wb") as f:
        f.write(b"\xff\xfe not text")
    assert outcome(server.get(route, query=dict(query, metadata=1))) == (500, 0)
    assert server.get(route, query=dict(query, len=1)).status == 200
    assert "error=unknown error occurred" in server.console_text()


@pytest.mark.parametrize("flags", [{}, ALL_FLAGS, {"chunk_count": 3, "path": 0}])
def test_show_all(server, flags):
    layouts = {f"acq{n}": tuple(range(1, n % 4 + 1)) for n in range(13)}
    for name, chunks in layouts.items():
        make_acq(server.root, name, chunks)
    make_dir(server.root, "plain")
    make_file(server.root, "file")
    make_undecodable_acq(server.root)
    reply = server.get("/acq/show-all", query=flags)
    assert reply.status == 200, reply
    selected = [key for key, value in flags.items() if value]
    expected = {}
    for name, chunks in layouts.items():
        full = details_of(server.root, name, chunks)
        expected[name] = {key: full[key] if key in selected else None for key in NO_DETAILS}
    assert reply.json() == expected


def test_show_all_of_an_empty_root(server):
    assert server.get("/acq/show-all", query=ALL_FLAGS).json() == {}


# ---- names that reach out of the root ------------------------------------------

# Each route with the query key that carries the name, the rest of its query
# and whether it sends metadata.
ROUTES = {
    "create": ("POST", "/acq", "name", "", True),
    "delete": ("DELETE", "/acq", "name", "", False),
    "move from": ("PUT", "/acq/move", "source_name", "&dest_name=moved", False),
    "move to": ("PUT", "/acq/move", "dest_name", "&source_name=acq", False),
    "output": ("PUT", "/acq/output", "name", "", False),
    "show": ("GET", "/acq/show", "name", "&path=1&metadata=1&len=1&chunk_count=1&total_size=1", False),
}
REFUSED_WITH = {"create": {7, 8}, "delete": {8, 9}, "move from": {8}, "move to": {1}, "output": {9}, "show": {9}}


def hostile_names(tmp):
    """Query values as sent: percent-encoded here, so separators and NUL arrive encoded."""
    names = {
        "climbing": "../outside/victim",
        "climbing inside": "acq/../../outside/victim",
        "climbing to new": "../outside/new",
        "absolute": os.path.join(tmp, "outside", "victim"),
        "absolute new": os.path.join(tmp, "outside", "new"),
        "sibling": "../root2/victim",
        "sibling through link": "near/victim",
        "link out": "escape",
        "through link": "escape-dir/victim",
        "new through link": "escape-dir/new",
        "nul": "acq\x00/../../outside/victim",
        "nul end": "../outside/victim\x00",
    }
    encoded = {case: urllib.parse.quote(name, safe="") for case, name in names.items()}
    encoded["encoded dots"] = "%2e%2e%2foutside%2fvictim"
    encoded["encoded nul"] = "..%2F..%2Foutside%00"
    return encoded


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("case", list(hostile_names("/")))
def test_names_never_leave_the_root(server, tmp_path, route, case):
    tmp = str(tmp_path)
    for parent in ("outside", "root2"):
        make_acq(os.path.join(tmp, parent), "victim", (2,))
    make_acq(server.root, "acq")
    os.symlink(os.path.join(tmp, "outside", "victim"), os.path.join(server.root, "escape"))
    os.symlink(os.path.join(tmp, "outside"), os.path.join(server.root, "escape-dir"))
    os.symlink(os.path.join(tmp, "root2"), os.path.join(server.root, "near"))
    outside = {server.root, os.path.join(tmp, "data-home")}
    watched = snapshot(tmp, skip=outside)
    inside = snapshot(server.root)

    method, path, key, rest, metadata = ROUTES[route]
    body = {"json_body": {"metadata": META}} if metadata else {}
    reply = server.request(method, path, query=f"{key}={hostile_names(tmp)[case]}{rest}", **body)
    status, error_id = outcome(reply)
    assert status == 400 and error_id in REFUSED_WITH[route], reply
    assert snapshot(tmp, skip=outside) == watched
    assert snapshot(server.root) == inside
    assert output(server) is None


# ---- many clients at once ------------------------------------------------------

def test_concurrent_clients(server):
    clients = 20
    start = threading.Barrier(clients)
    failures = []

    def client(n):
        name = f"client-{n}"
        try:
            start.wait()
            steps = [
                (lambda: create(server, name), (200, None)),
                (lambda: set_output(server, name), (200, None)),
                (lambda: server.get("/acq/show", query={"name": name, "path": 1, "len": 1}),
                 (200, dict(NO_DETAILS, path=os.path.join(os.path.realpath(server.root), name), len=0))),
                (lambda: server.put("/acq/move", query={"source_name": name, "dest_name": name + "-moved"}),
                 None),
                (lambda: server.request("DELETE", "/acq", query={"name": name}), None),
                (lambda: server.request("DELETE", "/acq", query={"name": name + "-moved"}), None),
            ]
            results = [outcome(step()) for step, _ in steps]
            for (_, expected), got in zip(steps, results):
                if expected is not None and got != expected:
                    failures.append((name, got, expected))
            # The move is refused while this client's acquisition is the output,
            # and then the first delete removes it; otherwise the second one does.
            moved, first, second = results[3:]
            if moved == (200, None):
                assert (first, second) == ((400, 8), (200, None))
            else:
                assert (moved, first, second) == ((400, 1), (200, None), (400, 8))
        except Exception as failure:  # noqa: BLE001 - reported below with the client's name
            failures.append((name, repr(failure)))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert entries(server.root) == []
    assert output(server) is None
    assert server.get("/acq/list").json() == {"acquisitions": []}


# ---- the operation records -----------------------------------------------------

def test_operation_records(server):
    paths = server.get("/openapi.json").json()["paths"]
    expected = {
        ("/acq", "post"): ("create", ["name"], ["200", "400", "500", "503"]),
        ("/acq", "delete"): ("delete", ["name"], ["200", "400", "500", "503"]),
        ("/acq/move", "put"): ("move_acquisition", ["source_name", "dest_name"], ["200", "400", "500", "503"]),
        ("/acq/list", "get"): ("list", [], ["200", "503"]),
        ("/acq/output", "get"): ("get_output", [], ["200"]),
        ("/acq/output", "put"): ("set_output", ["name"], ["200", "400", "409", "503"]),
        ("/acq/show", "get"): ("show", ["name", "path", "metadata", "len", "chunk_count", "total_size"],
                               ["200", "400", "503"]),
        ("/acq/show-all", "get"): ("show_all", ["path", "metadata", "len", "chunk_count", "total_size"],
                                   ["200", "500", "503"]),
    }
    for (path, method), (operation_id, parameters, statuses) in expected.items():
        operation = paths[path][method]
        assert operation["operationId"] == operation_id
        assert operation["tags"] == ["acquisition"]
        assert [p["name"] for p in operation.get("parameters", [])] == parameters
        assert all(p["in"] == "query" for p in operation.get("parameters", []))
        assert list(operation["responses"]) == statuses
    body = paths["/acq"]["post"]["requestBody"]
    assert body["required"] and body["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/AcquisitionMetadata"}
