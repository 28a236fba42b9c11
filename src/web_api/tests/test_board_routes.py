"""PUT and GET "/board/raw" against a real server: commands to the fake board
on loopback UDP (or a serial board on a pseudo-terminal), and the answers
matched to their reads by identifier."""

import threading

import pytest

from link_helpers import (ANSWER_STOP, assert_null, connect_udp, error_body, error_lines, pty_board,  # noqa: F401
                          set_data_format)
from kestrova_testsupport import eventually

NO_CONNECTION = (409, {"error_id": 4, "message": "there is no connection"})
INVALID = (400, {"error_id": 1, "message": "invalid arguments"})
TIMED_OUT = (408, {"error_id": 13, "message": "timed out while waiting for a response"})
UNKNOWN = (500, {"error_id": 0, "message": "unknown error occurred"})
NOT_HEX = [["0"], ["zz"], ["0g"], ["a b"], ["ad00", "abc"], ["ad000102", "+1"], ["ÿÿ"]]


def write(server, packages, **extra):
    return server.put("/board/raw", json_body={"packages": packages, **extra})


def read(server, packages):
    return server.get("/board/raw", json_body={"packages": packages})


def sent_after(board, count):
    """The board's commands once it has `count` of them."""
    eventually(lambda: len(board.commands) >= count)
    return list(board.commands)


# ---- PUT /board/raw -----------------------------------------------------------


@pytest.mark.parametrize("packages, expected", [
    ([], []),
    (["00"], [b"\x00"]),
    (["0102", "A0b1C2", ""], [b"\x01\x02", b"\xa0\xb1\xc2", b""]),
    (["ad000000"], [b"\xad\x00\x00\x00"]),  # written as given: no identifier stamped
])
def test_write_sends_commands_in_order_unchanged(server, board, packages, expected):
    connect_udp(server, board)
    assert_null(write(server, packages, ignored={"extra": 1}))
    assert sent_after(board, len(expected)) == expected


@pytest.mark.parametrize("packages, expected", [([], None), (["01"], NO_CONNECTION), (["01", "02"], NO_CONNECTION)])
def test_write_without_a_link(server, packages, expected):
    reply = write(server, packages)
    if expected is None:
        assert_null(reply)
    else:
        assert error_body(reply) == expected
        assert not error_lines(server, "Failed to write data to board")
        assert len(error_lines(server, "there is no connection")) == 1


@pytest.mark.parametrize("packages", NOT_HEX)
@pytest.mark.parametrize("method", ["PUT", "GET"])
def test_text_that_is_not_hex_sends_nothing(server, board, method, packages):
    connect_udp(server, board)
    reply = server.request(method, "/board/raw", json_body={"packages": packages})
    assert error_body(reply) == INVALID
    assert len(error_lines(server, "invalid arguments")) == 1
    assert board.commands == []


@pytest.mark.parametrize("method", ["PUT", "GET"])
def test_text_that_is_not_hex_without_a_link(server, method):
    reply = server.request(method, "/board/raw", json_body={"packages": ["xyz"]})
    assert error_body(reply) == INVALID


@pytest.mark.parametrize("method", ["PUT", "GET"])
@pytest.mark.parametrize("body, headers, status, prefix", [
    (b'{"packages": ["00"]}', {"Content-Type": "text/plain"}, 415,
     "Expected request with `Content-Type: application/json`"),
    (b'{"packages": ', {"Content-Type": "application/json"}, 400, "Failed to parse the request body as JSON: "),
    (b'{"commands": ["00"]}', {"Content-Type": "application/json"}, 422,
     "Failed to deserialize the JSON body into the target type: "),
    (b'{"packages": [1]}', {"Content-Type": "application/json"}, 422,
     "Failed to deserialize the JSON body into the target type: "),
])
def test_unreadable_bodies_are_refused_before_the_handler(server, board, method, body, headers, status, prefix):
    connect_udp(server, board)
    reply = server.request(method, "/board/raw", body=body, headers=headers)
    assert reply.status == status and reply.text.startswith(prefix), reply
    assert board.commands == []


def test_a_write_the_link_refuses(server, pty_board):
    """A serial board that takes no more bytes (it reads none, and the line's
    buffers are full) refuses a write, from the connection worker and from the
    answer worker alike; the link stays open. (A board whose end of the line is
    closed is no connection at all: test_connection_routes.py.)"""
    assert_null(server.put("/connection/serial", query={"port": pty_board.port}))
    big = "00" * 65536
    for _ in range(64):  # a few hundred KiB fill any terminal's buffers
        reply = write(server, [big])
        if reply.status != 200:
            break
    assert error_body(reply) == UNKNOWN
    assert len(error_lines(server, "Failed to write data to board: Connection(SendFailed)")) == 1
    assert error_body(read(server, ["ad000000"])) == UNKNOWN
    assert server.get("/connection/info").json()["connection_info"]["port"] == pty_board.port


# ---- GET /board/raw -----------------------------------------------------------


def test_read_without_a_link(server):
    for packages in ([], ["ad000000"]):
        assert error_body(read(server, packages)) == NO_CONNECTION


def test_read_of_nothing_with_a_link(server, board):
    connect_udp(server, board)
    reply = read(server, [])
    assert (reply.status, reply.json()) == (200, {"packages": []})


@pytest.mark.parametrize("packages", [
    ["ad000000"],                             # a read that never gets its answer
    ["01020304"],                             # no identifier: the board does not answer it
    ["ad010000", "ad020000", "ad030000"],     # several, none answered
])
def test_read_times_out_without_answers(server, board, packages):
    """Without a data format no answer is ever cut from the stream."""
    connect_udp(server, board)
    assert error_body(read(server, packages)) == TIMED_OUT
    assert len(error_lines(server, "timed out while waiting for a response")) == 1


def answer_for(command):
    """The fake board's answer to a command as it reached the board."""
    return bytes([0xAD, command[1], 0, 0, command[2], command[3]]) + bytes.fromhex(ANSWER_STOP)


@pytest.mark.parametrize("packages", [["AD000000"], ["ad110000", "ad2200ff", "AD33FFFF"], ["ad44000011223344"]])
def test_read_answers_in_command_order(server, board, packages):
    connect_udp(server, board)
    set_data_format(server)
    reply = read(server, packages)
    assert reply.status == 200, reply
    answers = reply.json()["packages"]
    sent = sent_after(board, len(packages))
    by_first_byte = {command[1]: command for command in sent}
    # Each command reached the board with a fresh identifier in bytes 2 and 3.
    identifiers = [by_first_byte[bytes.fromhex(p)[1]][2:4] for p in packages]
    assert len(set(identifiers)) == len(packages) and b"\x00\x00" not in identifiers
    assert answers == [answer_for(by_first_byte[bytes.fromhex(p)[1]]).hex() for p in packages]
    assert all(a == a.lower() for a in answers)


def test_read_first_failing_command_decides(server, board):
    connect_udp(server, board)
    set_data_format(server)
    # The second is never answered: the board answers only reads.
    assert error_body(read(server, ["ad000000", "01020304", "ad010000"])) == TIMED_OUT


def test_concurrent_reads_get_their_own_answers(server, board):
    connect_udp(server, board)
    set_data_format(server)
    replies = {}

    def reader(tag):
        replies[tag] = read(server, [f"ad{tag:02x}0000"] * 3)

    threads = [threading.Thread(target=reader, args=(tag,)) for tag in range(1, 9)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for tag, reply in replies.items():
        assert reply.status == 200, reply
        answers = [bytes.fromhex(a) for a in reply.json()["packages"]]
        assert [a[1] for a in answers] == [tag] * 3
        assert len({a[4:6] for a in answers}) == 3


def test_read_over_a_serial_link(server, pty_board):
    assert_null(server.put("/connection/serial", query={"port": pty_board.port}))
    set_data_format(server)
    answered = []

    def board_side():
        command = pty_board.read(4)
        if len(command) == 4:
            answered.append(command)
            pty_board.write(answer_for(command))

    side = threading.Thread(target=board_side)
    side.start()
    reply = read(server, ["ad7f0000"])
    side.join()
    assert reply.status == 200, reply
    assert reply.json()["packages"] == [answer_for(answered[0]).hex()]


@pytest.mark.parametrize("method, operation_id, summary, statuses", [
    ("put", "write", "Send non-read command(s) to the board.", ["200", "409", "500"]),
    ("get", "read", "Read register(s) on the board", ["200", "408", "409", "500"]),
])
def test_operation_records(server, method, operation_id, summary, statuses):
    operation = server.get("/openapi.json").json()["paths"]["/board/raw"][method]
    assert (operation["operationId"], operation["tags"], operation["summary"]) == (operation_id, ["board"], summary)
    assert operation["requestBody"]["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/DataPackages"}
    assert list(operation["responses"]) == statuses


def test_after_shutdown_both_answer_unknown(server, board):
    connect_udp(server, board)
    shutdown = server.put("/server/shutdown")
    if shutdown.status == 404:
        pytest.skip("PUT /server/shutdown is not served by this build")
    replies = {}

    def call(method):
        replies[method] = server.request(method, "/board/raw", json_body={"packages": ["ad000000"]})

    threads = [threading.Thread(target=call, args=(method,)) for method in ("PUT", "GET")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {method: error_body(reply) for method, reply in replies.items()} == {"PUT": UNKNOWN, "GET": UNKNOWN}
    assert len(error_lines(server, "unknown error occurred")) == 2
    assert not error_lines(server, "Failed to write data to board")
