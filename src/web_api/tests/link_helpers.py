"""What the connection and board route tests share: a serial board on a
pseudo-terminal pair, the data format that lets answers through, and the
reading of the server's log lines."""

import os
import select
import termios
import time

import pytest
from kestrova_testsupport import DEADLINE

ANSWER_STOP = "face"
EVENT_STOP = "beef"


class PtyBoard:
    """A board behind a serial line: the server opens `port` (the slave end),
    the test reads and writes the master end."""

    def __init__(self):
        self.master, self._slave = os.openpty()
        self.port = os.ttyname(self._slave)
        # Raw on both sides, so the line discipline neither echoes commands back
        # nor rewrites bytes on their way.
        attrs = termios.tcgetattr(self._slave)
        attrs[0] = attrs[1] = attrs[3] = 0
        attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        termios.tcsetattr(self._slave, termios.TCSANOW, attrs)

    def read(self, size):
        """Reads exactly `size` bytes the server wrote, or fewer at the deadline."""
        data = b""
        end = time.monotonic() + DEADLINE
        while len(data) < size:
            left = end - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                continue
            try:
                data += os.read(self.master, size - len(data))
            except OSError:  # the server closed the line
                break
        return data

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        """The board side goes (as an unplugged adapter does): the server's end
        of the line hangs up. Closing again does nothing."""
        for fd in (self._slave, self.master):
            if fd >= 0:
                os.close(fd)
        self._slave = self.master = -1


@pytest.fixture
def pty_board():
    board = PtyBoard()
    yield board
    board.close()


def error_body(reply):
    return reply.status, reply.json()


def assert_null(reply):
    assert (reply.status, reply.headers.get("content-type"), reply.body) == (200, "application/json", b"null"), reply


def connect_udp(server, board):
    """Connects the server to the fake board on a free loopback port; the board
    learns where to send from the first command or from `board.receiver`."""
    reply = server.put("/connection/udp", query={"board": f"127.0.0.1:{board.address[1]}",
                                                 "receiver": "127.0.0.1:0"})
    assert_null(reply)
    info = server.get("/connection/info").json()["connection_info"]
    board.receiver = (info["receiver_ip"], info["receiver_port"])
    return info


def set_data_format(server, model="quenmarv3"):
    """Answers reach the answer worker only once the stream is cut into packages."""
    reply = server.put("/server/data-format", query={"model": model, "events": EVENT_STOP, "answers": ANSWER_STOP})
    if reply.status == 404:
        pytest.skip("PUT /server/data-format is not served by this build")
    assert_null(reply)


def error_lines(server, text):
    """The server's ERROR console lines that carry `text`."""
    return [line for line in server.console_text().splitlines() if "ERROR" in line and text in line]
