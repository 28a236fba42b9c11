"""One register read through the HTTP API: GET "/board/raw" with one read
command against a fake board on loopback UDP, over one keep-alive connection,
timed from the request's first byte to the reply's last.

    BENCH board-read-roundtrip <p50 ms> ms
    BENCH board-read-roundtrip-p99 <p99 ms> ms
"""

import http.client
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "web_api", "tests"))

from live_server import FakeBoard, LiveServer  # noqa: E402

WARMUP = 100
READS = 2000
BODY = json.dumps({"packages": ["ad000000"]}).encode()


def request(conn, method, path, body=None):
    headers = {"Content-Type": "application/json"} if body is not None else {}
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    return response.status, response.read()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.mkdir(root)
        server = LiveServer(root, os.path.join(tmp, "data-home")).start()
        board = FakeBoard()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            status, _ = request(conn, "PUT", f"/connection/udp?board=127.0.0.1:{board.address[1]}"
                                             "&receiver=127.0.0.1:0")
            assert status == 200, status
            status, info = request(conn, "GET", "/connection/info")
            described = json.loads(info)["connection_info"]
            board.receiver = (described["receiver_ip"], described["receiver_port"])
            status, _ = request(conn, "PUT", "/server/data-format?model=quenmarv3&events=beef&answers=face")
            if status == 404:
                print("board-read-roundtrip: skipped, PUT /server/data-format is not served", file=sys.stderr)
                return
            assert status == 200, status
            times = []
            for i in range(WARMUP + READS):
                started = time.perf_counter()
                status, reply = request(conn, "GET", "/board/raw", BODY)
                elapsed = time.perf_counter() - started
                if status != 200:
                    raise RuntimeError(f"read {i} answered {status}: {reply!r}")
                if i >= WARMUP:
                    times.append(elapsed * 1000)
            conn.close()
            cuts = statistics.quantiles(times, n=100)
            print(f"BENCH board-read-roundtrip {statistics.median(times):.3f} ms")
            print(f"BENCH board-read-roundtrip-p99 {cuts[98]:.3f} ms")
        finally:
            board.close()
            server.stop()


if __name__ == "__main__":
    main()
