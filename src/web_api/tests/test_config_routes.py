"""The server configuration routes against a real server: the packager
configuration as the package worker takes it, stopping the workers, and the
debug information. How a configuration cuts the board's stream needs the
connection and acquisition routes too: see test_whole_road.py."""

import os
import re
import subprocess
import textwrap

import pytest

from kestrova_testsupport import DEADLINE, eventually, free_port
from live_server import PYTHON

DATA_FORMAT = "/server/data-format"
SHUTDOWN = "/server/shutdown"
DEBUG_INFO = "/server/debug-info"
QUERY_REFUSED = "Failed to deserialize query string: "
INVALID_ARGUMENTS = {"error_id": 1, "message": "invalid arguments"}
UNKNOWN = {"error_id": 0, "message": "unknown error occurred"}


def error_lines(server, text):
    return [line for line in server.console_text().splitlines() if "ERROR" in line and text in line]


def assert_json(reply, status, body):
    assert reply.status == status, reply
    assert reply.headers.get("content-type") == "application/json"
    assert reply.json() == body


def query(model="skellan", events="eeff", answers="face"):
    return {"model": model, "events": events, "answers": answers}


# ---- PUT /server/data-format ------------------------------------------------------------

@pytest.mark.parametrize("params", [
    query(),
    query(events="eEfF", answers=""),  # mixed case; an empty answer stop word
    query(events="", answers=""),
    query(model="vembrelv1_evalr2", events="fa5a"),
    query(model="vembrelv2_eval", events="FA5A"),
    query(model="no such board"),
    query(model=""),
    query(events="00" * 64),
], ids=["plain", "mixed-case-empty-answers", "both-empty", "vembrel-v1", "vembrel-v2", "unknown-model",
        "empty-model", "long"])
def test_data_format_accepted(server, params):
    assert_json(server.put(DATA_FORMAT, query=params), 200, None)


@pytest.mark.parametrize("params", [
    query(events="abc"),        # odd number of digits
    query(events="zz"),
    query(events="0x12"),
    query(events="ee ff"),
    query(answers="f"),
    query(answers="fg"),
    query(events="é0"),
    "model=skellan&events=%zz&answers=face",  # a broken escape is read as it stands
], ids=["events-odd", "events-not-hex", "events-prefixed", "events-space", "answers-odd", "answers-not-hex",
        "events-non-ascii", "events-broken-escape"])
def test_data_format_invalid_hex(server, params):
    assert_json(server.put(DATA_FORMAT, query=params), 400, INVALID_ARGUMENTS)
    assert eventually(lambda: error_lines(server, "invalid arguments"))


@pytest.mark.parametrize("raw_query", [
    None,
    "model=skellan&events=eeff",
    "events=eeff&answers=face",
    "model=skellan&answers=face",
    "model=a&model=b&events=eeff&answers=face",
], ids=["no-query", "no-answers", "no-model", "no-events", "key-twice"])
def test_data_format_refused_before_the_handler(server, raw_query):
    reply = server.put(DATA_FORMAT, query=raw_query)
    assert reply.status == 400, reply
    assert reply.headers.get("content-type") == "text/plain; charset=utf-8"
    assert reply.text.startswith(QUERY_REFUSED)
    assert "set_packager_configuration" not in server.console_text()


def packager_starts(server):
    return [line.split("Starting packager: ", 1)[1] for line in server.console_text().splitlines()
            if "Starting packager: " in line]


def packager_config(model, events, answers):
    def byte_list(hex_text):
        return "[" + ", ".join(str(b) for b in bytes.fromhex(hex_text)) + "]"
    return 'PackagerConfig { model: "%s", event_stop_word: %s, answer_stop_word: %s }' % (
        model, byte_list(events), byte_list(answers))


def test_data_format_reaches_the_package_worker(server):
    """Each accepted configuration restarts the packager with exactly the decoded
    stop words; a refused one never reaches it; the last one wins."""
    steps = [
        (query(model="m1", events="eEfF", answers=""), 200),
        (query(model="m2", events="abc"), 400),
        (query(model="m3", answers="xy"), 400),
        (query(model="board b", events="0d0A", answers="FACE"), 200),
        (query(model="m4", events="00", answers="01ff"), 200),
    ]
    for params, status in steps:
        assert server.put(DATA_FORMAT, query=params).status == status
    expected = [packager_config("m1", "eeff", ""), packager_config("board b", "0d0a", "face"),
                packager_config("m4", "00", "01ff")]
    assert eventually(lambda: len(packager_starts(server)) >= len(expected))
    assert packager_starts(server) == expected
    assert len(error_lines(server, "invalid arguments")) == 2


# ---- PUT /server/shutdown ----------------------------------------------------------------

def assert_empty_200(reply):
    assert reply.status == 200, reply
    assert reply.body == b""
    assert "content-type" not in reply.headers


def test_shutdown_stops_the_workers_and_keeps_serving(server):
    assert_empty_200(server.put(SHUTDOWN))
    assert eventually(lambda: "Shutting down server..." in server.console_text())

    # A worker that has stopped answers nothing: its route gives up after the
    # workers' reply limit (5 s) with Unknown and an ERROR line.
    assert_json(server.put(DATA_FORMAT, query=query()), 500, UNKNOWN)
    assert eventually(lambda: error_lines(server, "unknown error occurred"))

    # The second shutdown does not wait out the stopped workers' limits.
    assert_empty_200(server.put(SHUTDOWN, timeout=3))

    # HTTP goes on: routes that need no worker, and the router's own replies.
    assert server.get(DEBUG_INFO).status == 200
    assert server.get("/the/route/does/not/matter").status == 404
    assert server.get(SHUTDOWN).status == 405


_RESTART = textwrap.dedent(r"""
    import http.client, sys, kestrova_srv
    from kestrova_testsupport import DEADLINE, PATIENT_START

    def request(method, path):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
        try:
            conn.request(method, path)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    port = int(sys.argv[1])
    server = kestrova_srv.Server(("127.0.0.1", port), sys.argv[2], **PATIENT_START)
    server.start()
    print("shutdown", request("PUT", "/server/shutdown"), flush=True)
    server.stop()
    print("stopped", server.is_running(), flush=True)
    server.start()
    print("restarted", server.is_running(), request("PUT", "/server/data-format?model=m&events=ee&answers=ff"),
          flush=True)
    server.stop()
    print("done", flush=True)
""")


def test_stop_after_shutdown_then_start_on_the_same_port(tmp_path):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data-home"))
    child = subprocess.run([PYTHON, "-c", _RESTART, str(free_port()), str(tmp_path)], env=env,
                           capture_output=True, text=True, timeout=4 * DEADLINE)
    assert child.returncode == 0, child.stderr
    lines = [line for line in child.stdout.splitlines()
             if re.match(r"(shutdown|stopped|restarted|done)\b", line)]
    assert lines == ["shutdown (200, b'')", "stopped False", "restarted True (200, b'null')", "done"]


# ---- GET /server/debug-info --------------------------------------------------------------

SYSTEM_KEYS = {
    "name": (str, type(None)), "kernel_version": (str, type(None)), "os_version": (str, type(None)),
    "host_name": (str, type(None)), "disks": list, "cpus": list, "total_memory": int, "used_memory": int,
    "total_swap": int, "used_swap": int, "networks": dict, "process": dict, "up_time": int,
}
CPU_KEYS = {"name": str, "brand": str, "vendor_id": str, "usage": (int, float), "frequency": int}
DISK_KEYS = {"name": str, "total_space": int, "available_space": int}
NETWORK_KEYS = {"total_received": int, "total_transmitted": int}
PROCESS_KEYS = {"name": str, "memory": int, "cpu_usage": (int, float), "disk_bytes_written": int,
                "disk_bytes_read": int, "run_time": int}


def assert_shape(record, keys):
    assert list(record) == list(keys)
    for key, kind in keys.items():
        assert isinstance(record[key], kind) and not isinstance(record[key], bool), (key, record[key])


def test_debug_info_shape(server):
    reply = server.get(DEBUG_INFO)
    assert reply.status == 200, reply
    assert reply.headers.get("content-type") == "application/json"
    info = reply.json()
    assert list(info) == ["system", "disk_usage", "working_dir"]
    assert info["disk_usage"] == 0
    assert info["working_dir"] == os.path.realpath(server.root)
    system = info["system"]
    assert_shape(system, SYSTEM_KEYS)
    assert system["cpus"] and system["total_memory"] > 0 and system["process"]["memory"] > 0
    for cpu in system["cpus"]:
        assert_shape(cpu, CPU_KEYS)
        assert 0 <= cpu["usage"] <= 100
    for disk in system["disks"]:
        assert_shape(disk, DISK_KEYS)
    for counters in system["networks"].values():
        assert_shape(counters, NETWORK_KEYS)
    assert_shape(system["process"], PROCESS_KEYS)


def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"x" * size)


def acquisition(root, name, files):
    """An acquisition directory with `metadata.yml` and the given files; its size."""
    write(os.path.join(root, name, "metadata.yml"), 40)
    for file, size in files.items():
        write(os.path.join(root, name, file), size)
    return 40 + sum(files.values())


@pytest.mark.parametrize("layout", ["one", "several", "nested-files", "with-non-acquisitions", "link-inside"])
def test_debug_info_disk_usage(server, layout, tmp_path):
    root = server.root
    expected = acquisition(root, "a", {"0.bin": 1000, "0.idx": 16})
    if layout in ("several", "with-non-acquisitions"):
        expected += acquisition(root, "b", {"pedestals_calibration": 12345})
        expected += acquisition(root, "c", {})
    if layout == "nested-files":
        expected += acquisition(root, "d", {"sub/deeper/file": 777, "sub/other": 3})
    if layout == "with-non-acquisitions":
        write(os.path.join(root, "loose-file"), 5000)           # not a directory
        write(os.path.join(root, "plain-dir", "0.bin"), 6000)    # no metadata.yml
        acquisition(os.path.join(root, "plain-dir"), "inner", {"0.bin": 7000})  # not directly below the root
    if layout == "link-inside":
        # A link inside an acquisition counts as itself, never as what it points to.
        outside = str(tmp_path / "outside")
        write(os.path.join(outside, "big"), 100_000)
        os.symlink(outside, os.path.join(root, "a", "link"))
        expected += len(outside.encode())
    reply = server.get(DEBUG_INFO)
    assert reply.status == 200, reply
    assert reply.json()["disk_usage"] == expected


def test_operation_records(server):
    paths = server.get("/openapi.json").json()["paths"]
    data_format = paths[DATA_FORMAT]["put"]
    assert data_format["operationId"] == "set_packager_configuration"
    assert data_format["tags"] == ["config"]
    summary = data_format["summary"]
    assert data_format["description"] == summary + "\n\nSetting the stop words will also (re)start the packager."
    assert [(p["name"], p["in"], p["required"], p["schema"]["type"], p["description"])
            for p in data_format["parameters"]] == [
        ("model", "query", True, "string", "Board model"),
        ("events", "query", True, "string", "Hex-encoded stop word for events."),
        ("answers", "query", True, "string", "Hex-encoded stop word for answers."),
    ]
    assert {k: v["description"] for k, v in data_format["responses"].items()} == {
        "200": "Set stop words successfully", "400": "Stop words were not valid hex"}

    shutdown = paths[SHUTDOWN]["put"]
    assert (shutdown["operationId"], shutdown["summary"], shutdown["description"], shutdown["tags"]) == (
        "shutdown", "Shut down the server.", "Shut down the server.", ["config"])
    assert list(shutdown["responses"]) == ["200"] and "content" not in shutdown["responses"]["200"]
    assert "parameters" not in shutdown and "requestBody" not in shutdown

    debug = paths[DEBUG_INFO]["get"]
    assert (debug["operationId"], debug["summary"], debug["description"], debug["tags"]) == (
        "debug_info", "Get debug information", "Get debug information", ["config"])
    assert debug["responses"] == {
        "200": {"description": "Successfully retrieved system info",
                "content": {"application/json": {"schema": {"$ref": "#/components/schemas/SystemInfo"}}}},
        "500": {"description": "Failed to retrieve system info"},
        "503": {"description": "Out of file descriptors or memory; the same request may succeed later"},
    }
