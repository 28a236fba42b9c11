"""Several `Server`s in one Python program, each with a board that streams
steadily: no board's traffic holds up another server's link."""

import os

from board_road import StreamingBoard, prepared, stored, stored_numbers
from kestrova_srv import Server
from kestrova_testsupport import PATIENT_START, eventually, free_port
from server_child import in_child


@in_child
def test_three_servers_each_store_all_their_board_sent(tmp_path):
    roots = [str(tmp_path / str(n)) for n in range(3)]
    ports = [free_port() for _ in roots]
    boards = [StreamingBoard() for _ in roots]
    servers = []
    for root, port, board in zip(roots, ports, boards):
        os.mkdir(root)
        server = Server(("127.0.0.1", port), root, **PATIENT_START)
        server.start()
        servers.append(server)
        board.start(prepared(port, board))
    try:
        # Each server stores while every board still streams.
        assert eventually(lambda: all(stored(root) >= 2000 for root in roots)), [stored(r) for r in roots]
    finally:
        for board in boards:
            board.stop()
    for root, board in zip(roots, boards):
        assert eventually(lambda: stored(root) >= board.sent), (root, stored(root), board.sent)
        assert stored_numbers(root) == list(range(board.sent)), root
    for server in servers:
        server.stop()
