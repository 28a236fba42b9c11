"""The connection routes against a real server: UDP links to a fake board on
loopback, serial links over pseudo-terminals, and the device kinds this
platform has no hardware or driver for."""

import contextlib
import fcntl
import os
import socket
import subprocess
import sys
import termios
import threading

import pytest
from kestrova_testsupport import DEADLINE, eventually

from link_helpers import (PtyBoard, assert_null, connect_udp, error_body, error_lines, pty_board,  # noqa: F401
                          set_data_format)
from live_server import LiveServer

QUERY_REFUSED = "Failed to deserialize query string: "
TIOCGEXCL = 0x80045440  # whether a terminal is held for exclusive use (not in the termios module)


def info(server):
    reply = server.get("/connection/info")
    assert reply.status == 200, reply
    return reply.json()


def open_serial(server, port, **settings):
    assert_null(server.put("/connection/serial", query={"port": port, **settings}))


def open_link(server, board, pty_board, link):
    """A UDP link to the fake board or a serial link to the pseudo-terminal."""
    if link == "udp":
        connect_udp(server, board)
    if link == "serial":
        open_serial(server, pty_board.port)


# ---- PUT /connection/udp ------------------------------------------------------


@pytest.mark.parametrize("board_at, receiver, family", [
    ("127.0.0.1:{port}", "127.0.0.1:0", "v4"),
    ("[::1]:{port}", "[::1]:0", "v6"),
])
def test_udp_connect_with_address_literals(server, board, board_at, receiver, family):
    reply = server.put("/connection/udp", query={"board": board_at.format(port=board.address[1]),
                                                 "receiver": receiver})
    assert_null(reply)
    described = info(server)
    assert (described["connected"], described["connection_type"]) == (True, "udp")
    expected_ip = "127.0.0.1" if family == "v4" else "::1"
    assert list(described["connection_info"]) == ["board_ip", "board_port", "receiver_ip", "receiver_port"]
    assert described["connection_info"]["board_ip"] == expected_ip
    assert described["connection_info"]["board_port"] == board.address[1]
    assert described["connection_info"]["receiver_ip"] == expected_ip
    assert described["connection_info"]["receiver_port"] != 0


def test_udp_connect_replaces_the_open_link(server, board):
    first = connect_udp(server, board)
    second = connect_udp(server, board)
    assert second["receiver_port"] != first["receiver_port"]
    # The first receiver's port is free again: the old socket is gone.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", first["receiver_port"]))


@pytest.mark.parametrize("query, expected", [
    ({"board": "localhost:9000", "receiver": "127.0.0.1:0"}, (400, 1)),      # names are not resolved
    ({"board": "127.0.0.1:9000", "receiver": "receiver"}, (400, 1)),
    ({"board": "127.0.0.1", "receiver": "127.0.0.1:0"}, (400, 1)),           # no port
    ({"board": "::1:9000", "receiver": "127.0.0.1:0"}, (400, 1)),            # IPv6 without brackets
    ({"board": "127.0.0.1:0", "receiver": "127.0.0.1:0"}, (400, 1)),         # no board listens on port 0
    ({"board": "127.0.0.1:9000", "receiver": "192.0.2.1:9000"}, (400, 5)),  # not an address of this machine
])
def test_udp_refusals_keep_the_open_link(server, board, query, expected):
    before = connect_udp(server, board)
    reply = server.put("/connection/udp", query=query)
    message = {1: "invalid arguments", 5: "failed to open a connection"}[expected[1]]
    assert error_body(reply) == (expected[0], {"error_id": expected[1], "message": message})
    assert info(server)["connection_info"] == before
    assert len(error_lines(server, message)) == 1


def test_udp_receiver_port_in_use_is_a_failed_connection(server, board):
    before = connect_udp(server, board)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1]
        reply = server.put("/connection/udp", query={"board": f"127.0.0.1:{board.address[1]}",
                                                     "receiver": f"127.0.0.1:{port}"})
    assert error_body(reply) == (400, {"error_id": 5, "message": "failed to open a connection"})
    assert info(server)["connection_info"] == before
    # The reply keeps its one text; the log line says why.
    reason = error_lines(server, 'message: "Address already in use" }; the open link stays')
    assert len(reason) == 1 and f"127.0.0.1:{port}" in reason[0], server.console_text()


@pytest.mark.parametrize("query", ["board=127.0.0.1:9000", "receiver=127.0.0.1:0",
                                   "board=127.0.0.1:9000&board=127.0.0.1:9001&receiver=127.0.0.1:0"])
def test_udp_unreadable_query_is_refused_before_the_handler(server, query):
    reply = server.put("/connection/udp", query=query)
    assert reply.status == 400 and reply.text.startswith(QUERY_REFUSED), reply
    assert "connect_udp" not in server.console_text()


# ---- PUT /connection/d3xx -----------------------------------------------------


@pytest.fixture
def quick_d3xx_server(tmp_path):
    """A server that tries a D3XX device's opening for 300 ms instead of 800."""
    root = tmp_path / "root"
    root.mkdir()
    live = LiveServer(root, tmp_path / "data-home", settings={"_d3xx_open_limit": 0.3}).start()
    yield live
    assert live.stop() == 0


def test_d3xx_connect_is_refused_and_drops_the_open_link(quick_d3xx_server, board):
    server = quick_d3xx_server
    connect_udp(server, board)
    reply = server.put("/connection/d3xx", query={"serial_number": "000000000001"})
    assert error_body(reply) == (400, {"error_id": 5, "message": "failed to open a connection"})
    assert info(server) == {"connected": False, "connection_type": None, "connection_info": None}
    # The worker tries again until its limit before it gives up.
    attempts = error_lines(server, "D3XX connections are only supported on Windows")
    assert len(attempts) > 1
    assert all("timeout=300ms" in line for line in attempts)


@pytest.mark.parametrize("open_link, expected", [
    (False, (409, {"error_id": 4, "message": "there is no connection"})),
    (True, (409, {"error_id": 2, "message": "invalid connection type"})),
])
def test_d3xx_configure_without_a_d3xx_link(server, board, open_link, expected):
    before = connect_udp(server, board) if open_link else None
    assert error_body(server.put("/connection/d3xx")) == expected
    assert info(server)["connection_info"] == before


def test_d3xx_timeouts_as_one_value_are_refused_by_the_extractor(server):
    reply = server.put("/connection/d3xx", query={"timeouts": "5"})
    assert reply.status == 400 and reply.text.startswith(QUERY_REFUSED), reply
    assert "D2xxTimeouts" in reply.text


# ---- PUT /connection/serial ---------------------------------------------------


@pytest.mark.parametrize("settings, expected", [
    ({}, {"baud_rate": 115200, "rts_cts": False}),
    ({"baud_rate": "9600"}, {"baud_rate": 9600, "rts_cts": False}),
    ({"baud_rate": "57600", "rts_cts": "1"}, {"baud_rate": 57600, "rts_cts": True}),
    ({"timeout_ms": "250"}, {"baud_rate": 115200, "rts_cts": False}),
])
def test_serial_connect(server, pty_board, settings, expected):
    open_serial(server, pty_board.port, **settings)
    assert info(server) == {"connected": True, "connection_type": "serial",
                            "connection_info": {"port": pty_board.port, **expected}}


@pytest.mark.parametrize("settings, expected", [
    ({}, {"baud_rate": 115200, "rts_cts": False}),
    ({"baud_rate": "19200"}, {"baud_rate": 19200, "rts_cts": False}),
    ({"rts_cts": "1"}, {"baud_rate": 115200, "rts_cts": True}),
    ({"timeout_ms": "10"}, {"baud_rate": 115200, "rts_cts": False}),
    ({"baud_rate": "38400", "rts_cts": "1", "timeout_ms": "5"}, {"baud_rate": 38400, "rts_cts": True}),
])
def test_serial_reconfigure_the_open_port(server, pty_board, settings, expected):
    open_serial(server, pty_board.port)
    assert_null(server.put("/connection/serial", query=settings))
    assert info(server)["connection_info"] == {"port": pty_board.port, **expected}


@pytest.mark.parametrize("value, enabled", [("1", True), ("0", False), ("2", False), ("255", False)])
def test_serial_rts_cts_only_one_enables(server, pty_board, value, enabled):
    open_serial(server, pty_board.port, rts_cts="1")
    assert_null(server.put("/connection/serial", query={"rts_cts": value}))
    assert info(server)["connection_info"]["rts_cts"] is enabled


@pytest.mark.parametrize("query", ["rts_cts=256", "rts_cts=true", "baud_rate=-1", "baud_rate=4294967296",
                                   "timeout_ms=soon", "port=a&port=b"])
def test_serial_unreadable_query_is_refused_before_the_handler(server, query):
    reply = server.put("/connection/serial", query=query)
    assert reply.status == 400 and reply.text.startswith(QUERY_REFUSED), reply


# The terminals that are no board line: the process's terminal, the console and
# the multiplexer (opening it would make a new pseudo-terminal).
@pytest.mark.parametrize("port", ["/dev/tty", "/dev/console", "/dev/ptmx", "/dev/null", "/dev/no-such-port",
                                  "relative/port"])
def test_serial_refused_ports_keep_the_open_link(server, pty_board, port):
    open_serial(server, pty_board.port)
    reply = server.put("/connection/serial", query={"port": port})
    assert error_body(reply) == (400, {"error_id": 5, "message": "failed to open a connection"})
    assert info(server)["connection_info"]["port"] == pty_board.port


@contextlib.contextmanager
def session_on(terminal):
    """A process in a session of its own whose controlling terminal is
    `terminal`, as a login shell's is, while the block runs: its pid."""
    take = ("import fcntl, os, sys, termios\n"
            "fd = os.open(sys.argv[1], os.O_RDWR)\n"
            "fcntl.ioctl(fd, termios.TIOCSCTTY, 0)\n"
            "print('ready', flush=True)\n"
            "sys.stdin.read()\n")
    child = subprocess.Popen([sys.executable, "-c", take, terminal], start_new_session=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"ready\n"
        yield child.pid
    finally:
        child.stdin.close()
        child.wait(DEADLINE)
        child.stdout.close()


def test_serial_refuses_the_controlling_terminal_of_a_session(server, pty_board):
    """A logged-in user's terminal is not taken over: refused with an ERROR that
    says why, its settings left as they were, and the open link kept. A
    pseudo-terminal that is nobody's controlling terminal opens as before."""
    open_serial(server, pty_board.port)
    master, slave = os.openpty()  # a terminal's own settings: echo, canonical input
    try:
        user_terminal = os.ttyname(slave)
        settings = termios.tcgetattr(slave)
        with session_on(user_terminal) as pid:
            reply = server.put("/connection/serial", query={"port": user_terminal, "baud_rate": "9600"})
            assert error_body(reply) == (400, {"error_id": 5, "message": "failed to open a connection"})
            assert termios.tcgetattr(slave) == settings
            assert fcntl.ioctl(slave, TIOCGEXCL, b"\0" * 4) == b"\0" * 4  # not held for exclusive use
            why = f"it is the controlling terminal of a session (process {pid}, session {pid})"
            assert len(error_lines(server, why)) == 1
        assert info(server)["connection_info"]["port"] == pty_board.port
    finally:
        os.close(slave)
        os.close(master)


@pytest.mark.parametrize("open_link", [False, True])
def test_serial_configure_without_a_serial_link(server, board, open_link):
    before = connect_udp(server, board) if open_link else None
    reply = server.put("/connection/serial", query={"baud_rate": "9600"})
    assert error_body(reply) == (409, {"error_id": 2, "message": "invalid connection type"})
    assert info(server)["connection_info"] == before
    assert len(error_lines(server, "invalid connection type")) == 1


def test_serial_link_writes_commands_in_order(server, pty_board):
    open_serial(server, pty_board.port)
    assert_null(server.put("/board/raw", json_body={"packages": ["0102", "A0B1c2"]}))
    assert pty_board.read(5) == bytes([1, 2, 0xA0, 0xB1, 0xC2])


def test_serial_link_whose_line_hung_up_is_no_connection(server, pty_board):
    """The board side of the line goes: its reader ends with an ERROR, and from
    then on the link is reported gone and board commands get the "no
    connection" reply; a new link works."""
    gone = PtyBoard()
    open_serial(server, gone.port)
    gone.close()
    assert eventually(lambda: info(server)["connected"] is False)
    assert info(server) == {"connected": False, "connection_type": None, "connection_info": None}
    assert eventually(lambda: len(error_lines(server, "Error receiving data from the socket; aborting...")) == 1)
    no_connection = (409, {"error_id": 4, "message": "there is no connection"})
    assert error_body(server.put("/board/raw", json_body={"packages": ["0102"]})) == no_connection
    assert error_body(server.get("/board/raw", json_body={"packages": ["ad000000"]})) == no_connection
    assert error_body(server.put("/connection/clear")) == no_connection

    open_serial(server, pty_board.port)
    assert_null(server.put("/board/raw", json_body={"packages": ["0102"]}))
    assert pty_board.read(2) == bytes([1, 2])


# ---- PUT /connection/d2xx -----------------------------------------------------


@pytest.mark.parametrize("link, expected", [
    (None, (409, {"error_id": 4, "message": "there is no connection"})),
    ("udp", (409, {"error_id": 2, "message": "invalid connection type"})),
    ("serial", (409, {"error_id": 2, "message": "invalid connection type"})),
])
def test_d2xx_configure_without_a_d2xx_link(server, board, pty_board, link, expected):
    open_link(server, board, pty_board, link)
    before = info(server)
    assert error_body(server.put("/connection/d2xx", query={"baud_rate": "9600"})) == expected
    assert info(server) == before


def test_d2xx_absent_device_keeps_the_open_link(server, board):
    before = connect_udp(server, board)
    reply = server.put("/connection/d2xx", query={"serial_number": "NO-SUCH-DEVICE"})
    assert error_body(reply) == (400, {"error_id": 5, "message": "failed to open a connection"})
    assert info(server)["connection_info"] == before


# ---- PUT /connection/disconnect, PUT /connection/clear ------------------------


def test_disconnect_without_a_link_twice(server):
    assert_null(server.put("/connection/disconnect"))
    assert_null(server.put("/connection/disconnect", query="ignored=1", body=b"ignored"))
    assert info(server)["connected"] is False


@pytest.mark.parametrize("link", ["udp", "serial"])
def test_disconnect_closes_the_link(server, board, pty_board, link):
    if link == "udp":
        receiver_port = connect_udp(server, board)["receiver_port"]
    else:
        open_serial(server, pty_board.port)
    assert_null(server.put("/connection/disconnect"))
    assert info(server)["connected"] is False
    if link == "udp":  # the receiver's port can be bound again at once
        reply = server.put("/connection/udp", query={"board": f"127.0.0.1:{board.address[1]}",
                                                     "receiver": f"127.0.0.1:{receiver_port}"})
        assert_null(reply)


def test_clear_without_a_link(server, board):
    connect_udp(server, board)
    assert_null(server.put("/connection/disconnect"))
    reply = server.put("/connection/clear")
    assert error_body(reply) == (409, {"error_id": 4, "message": "there is no connection"})
    assert len(error_lines(server, "there is no connection")) == 1


@pytest.mark.parametrize("link", ["udp", "serial"])
def test_clear_before_any_data_format_says_workers_not_started(server, board, pty_board, link):
    open_link(server, board, pty_board, link)
    for _ in range(2):
        reply = server.put("/connection/clear")
        assert error_body(reply) == (412, {"error_id": 12, "message": "workers were not started"})
    assert info(server)["connection_type"] == link


@pytest.mark.parametrize("link", ["udp", "serial"])
def test_clear_with_a_data_format(server, board, pty_board, link):
    open_link(server, board, pty_board, link)
    set_data_format(server)
    assert_null(server.put("/connection/clear", query="ignored=1"))
    assert info(server)["connection_type"] == link


# ---- GET /connection/info, GET /connection/list -------------------------------


def test_info_without_a_link(server):
    reply = server.get("/connection/info", query="connected=true")
    assert (reply.status, reply.headers["content-type"]) == (200, "application/json")
    assert reply.body == b'{"connected":false,"connection_type":null,"connection_info":null}'


def devices(server):
    reply = server.get("/connection/list")
    assert reply.status == 200, reply
    return reply.json()["devices"]


def test_list_without_a_link_and_with_udp(server, board):
    listed = devices(server)
    assert isinstance(listed, list)
    connect_udp(server, board)
    assert devices(server) == listed  # a UDP link adds no device


def test_list_appends_the_open_serial_port(server, pty_board):
    alone = devices(server)
    open_serial(server, pty_board.port)
    listed = devices(server)
    assert listed[-1] == {"Serial": {"port": pty_board.port}}
    assert listed[:-1] == alone


# ---- A stopped connection worker ----------------------------------------------


def test_routes_after_shutdown_answer_unknown(server, board):
    """Once the workers are stopped no request gets a worker's reply: each
    answers 500 Unknown, with its ERROR line, when the wait runs out."""
    connect_udp(server, board)
    shutdown = server.put("/server/shutdown")
    if shutdown.status == 404:
        pytest.skip("PUT /server/shutdown is not served by this build")
    assert shutdown.status == 200
    calls = [("PUT", "/connection/udp", {"board": f"127.0.0.1:{board.address[1]}", "receiver": "127.0.0.1:0"}),
             ("PUT", "/connection/serial", {}), ("PUT", "/connection/d2xx", {}), ("PUT", "/connection/d3xx", {}),
             ("PUT", "/connection/disconnect", None), ("PUT", "/connection/clear", None),
             ("GET", "/connection/info", None), ("GET", "/connection/list", None)]
    replies = {}

    def call(method, path, query):
        replies[path] = server.request(method, path, query=query)

    threads = [threading.Thread(target=call, args=c) for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for path, reply in replies.items():
        assert error_body(reply) == (500, {"error_id": 0, "message": "unknown error occurred"}), path
    assert len(error_lines(server, "unknown error occurred")) == len(calls)


# ---- Operation records --------------------------------------------------------


@pytest.mark.parametrize("path, method, operation_id, summary, parameters, statuses", [
    ("/connection/udp", "put", "connect_udp", "Connect to a board over UDP.", ["board", "receiver"],
     ["200", "400"]),
    ("/connection/d3xx", "put", "connect_d3xx", "Connect to a board through D3XX.", ["serial_number", "timeouts"],
     ["200", "400", "409"]),
    ("/connection/serial", "put", "configure_serial", "Connect to a board over a serial port.",
     ["port", "baud_rate", "rts_cts", "timeout_ms"], ["200", "400", "409"]),
    ("/connection/d2xx", "put", "configure_d2xx", "Connect to a board through D2XX.",
     ["serial_number", "baud_rate", "rts_cts", "timeouts"], ["200", "400", "409"]),
    ("/connection/disconnect", "put", "disconnect", "Disconnect any open connection.", [], ["200", "500"]),
    ("/connection/clear", "put", "clear_buffers", "Clear input and output buffers for the current connection.", [],
     ["200", "409", "500"]),
    ("/connection/info", "get", "connection_info", "Get information about the current connection.", [],
     ["200", "500"]),
    ("/connection/list", "get", "list_connections", "List all devices connected to the system.", [],
     ["200", "500"]),
])
def test_operation_records(server, path, method, operation_id, summary, parameters, statuses):
    operation = server.get("/openapi.json").json()["paths"][path][method]
    assert (operation["operationId"], operation["tags"], operation["summary"]) == (operation_id, ["connection"],
                                                                                   summary)
    assert operation["description"].startswith(summary)
    assert [p["name"] for p in operation.get("parameters", [])] == parameters
    assert list(operation["responses"]) == statuses
