"""A Python program that forks after using a `Server` (os.fork, or
multiprocessing's fork start method): the child uses a server of its own and
exits cleanly, and the parent's server with its board link goes on untouched;
the child never holds the parent's board port."""

import multiprocessing
import os
import pathlib
import sys

from board_road import StreamingBoard, ok, prepared, stored, stored_numbers
from kestrova_srv import Server
from kestrova_testsupport import DEADLINE, PATIENT_START, eventually, free_port
from server_child import in_child


def store_a_burst(port, root, board, receiver, datagrams=50):
    """The server at `port` stores a burst of `board`'s events, all of them."""
    board.burst(receiver, datagrams)
    assert eventually(lambda: stored(root) >= board.sent), (stored(root), board.sent)
    assert stored_numbers(root) == list(range(board.sent))


def child_uses_a_server(root):
    """A server of the child's own stores its board's events."""
    port = free_port()
    own = Server(("127.0.0.1", port), root, **PATIENT_START)
    own.start()
    board = StreamingBoard()
    store_a_burst(port, root, board, prepared(port, board))
    board.stop()
    own.stop()


def log_lines(pid):
    """What the process `pid` wrote to its log files (the test's data folder)."""
    logs = pathlib.Path(os.environ["XDG_DATA_HOME"], "Orvanta", "logs")
    return [line for path in sorted(logs.glob(f"proc {pid}.*")) for line in path.read_text().splitlines()]


def servers_run(lines):
    return [line for line in lines if "Running server on" in line]


def exit_status(pid):
    """The child's exit status once it has ended; None when it never did."""
    statuses = []

    def ended():
        reaped, status = os.waitpid(pid, os.WNOHANG)
        if reaped == pid:
            statuses.append(os.waitstatus_to_exitcode(status))
        return bool(statuses)
    return statuses[0] if eventually(ended) else None


def parent_road(tmp_path):
    """A server of the parent that has stored a burst of its board's events
    (its blocking pool, board reader and writer have run): the server, its
    port, the board, the board's receiver address and the roots of the parent
    and the child."""
    roots = {name: str(tmp_path / name) for name in ("parent", "child")}
    for root in roots.values():
        os.mkdir(root)
    port = free_port()
    server = Server(("127.0.0.1", port), roots["parent"], **PATIENT_START)
    server.start()
    board = StreamingBoard()
    receiver = prepared(port, board)
    store_a_burst(port, roots["parent"], board, receiver)
    return server, port, board, receiver, roots


@in_child
def test_os_fork_child_uses_a_server_and_exits_cleanly(tmp_path):
    server, port, board, receiver, roots = parent_road(tmp_path)
    up_r, up_w = os.pipe()
    go_r, go_w = os.pipe()

    pid = os.fork()
    if pid == 0:
        # The child ends through the interpreter's normal exit: its exit hooks
        # run, and the copied server goes at finalisation.
        os.write(up_w, b"x")
        assert os.read(go_r, 1) == b"x"
        assert not server.is_running()  # its service runs in the parent
        child_uses_a_server(roots["child"])
        sys.exit(0)

    assert os.read(up_r, 1) == b"x"  # the child runs
    # While the child lives, the parent drops its link and binds the same
    # receiver port again: the child does not hold the board's socket.
    ok(port, "PUT", "/connection/disconnect")
    ok(port, "PUT", "/connection/udp", {"board": f"127.0.0.1:{board.port}", "receiver": "%s:%d" % receiver})
    os.write(go_w, b"x")
    assert exit_status(pid) == 0
    # The child's lines are in files of its own: only its own server's start,
    # none of the lines its parent had queued at the fork, and none of them in
    # its parent's files.
    child_runs = servers_run(log_lines(pid))
    assert len(child_runs) == 1 and f"127.0.0.1:{port}" not in child_runs[0], child_runs
    assert eventually(lambda: len(servers_run(log_lines(os.getpid()))) == 1), servers_run(log_lines(os.getpid()))
    assert server.is_running()
    store_a_burst(port, roots["parent"], board, receiver)
    board.stop()
    server.stop()


@in_child
def test_multiprocessing_fork_child_uses_a_server(tmp_path):
    server, port, board, receiver, roots = parent_road(tmp_path)
    process = multiprocessing.get_context("fork").Process(target=child_uses_a_server, args=(roots["child"],))
    process.start()
    process.join(DEADLINE)
    assert process.exitcode == 0
    store_a_burst(port, roots["parent"], board, receiver)
    board.stop()
    server.stop()
