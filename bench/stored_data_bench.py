"""Stored data over HTTP, with the server in a child process of its own:

    BENCH http-event-1KiB <requests/s> requests/s       GET "/acq/event", random 1 KiB events of an
                                                        acquisition of 10 chunks, wrk keep-alive
    BENCH nginx-static-1KiB <requests/s> requests/s     nginx serving a 1 KiB file, same run
    BENCH http-event-1KiB-ratio <ours / nginx> x        goal: at least 0.5
    BENCH http-misc-data-100MB-put <MB/s> MB/s          PUT "/acq/misc-data" of a 100 MB body
    BENCH http-misc-data-100MB-get <MB/s> MB/s          GET of the same item
    BENCH http-misc-data-100MB-rss-ratio <x> x          the server's peak RSS during both, over its
                                                        idle RSS, in bodies; goal: at most 2
    BENCH http-event-100MB-get <MB/s> MB/s              GET "/acq/event" of one 100 MB event
    BENCH http-event-100MB-rss-ratio <x> x              the server's peak RSS during it, over its idle
                                                        RSS, in events; goal: at most 1
"""

import http.client
import os
import pathlib
import shutil
import sys
import tempfile
import time

import server_bench

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "src" / "web_api" / "tests"))
sys.path.insert(0, str(REPO / "velloc" / "python_api" / "tests"))
from live_server import LiveServer, reset_peak_rss, status_kib  # noqa: E402
from velloc_files import make_acquisition  # noqa: E402

EVENT_SIZE = 1024
CHUNKS = 10
EVENTS_PER_CHUNK = 2000
BODY = 100 * 1000 * 1000
ROUNDS = server_bench.ROUNDS

# Each wrk thread draws its own indices, seeded apart from the other threads.
RANDOM_EVENTS = """
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end
function init(args)
  math.randomseed(os.time() * 1000 + seed)
end
function request()
  return wrk.format("GET", "/acq/event?acquisition=bench&index=" .. math.random(0, {last}))
end
"""


def exchange(port, method, target, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        conn.request(method, target, body=body, headers={"Content-Type": "application/octet-stream"})
        reply = conn.getresponse()
        data = reply.read()
        if reply.status != 200:
            raise RuntimeError(f"{method} {target}: {reply.status} {data[:200]!r}")
        return data
    finally:
        conn.close()


def event_rate(live, script):
    return server_bench.wrk(live.port, "/acq/event?acquisition=bench&index=0", script=script, success=True)


def misc_data_figures(live):
    """(PUT MB/s, GET MB/s, peak RSS over idle RSS in bodies)."""
    body = os.urandom(1 << 20) * (BODY // (1 << 20)) + os.urandom(BODY % (1 << 20))
    target = "/acq/misc-data?acquisition=bench&type=readout_metadata"
    exchange(live.port, "PUT", target, b"warm-up")
    exchange(live.port, "GET", target)
    idle = status_kib(live.pid, "VmRSS")
    reset_peak_rss(live.pid)
    begin = time.perf_counter()
    exchange(live.port, "PUT", target, body)
    put_seconds = time.perf_counter() - begin
    begin = time.perf_counter()
    got = exchange(live.port, "GET", target)
    get_seconds = time.perf_counter() - begin
    if got != body:
        raise RuntimeError("the item read back differs from the one stored")
    peak = status_kib(live.pid, "VmHWM")
    return BODY / put_seconds / 1e6, BODY / get_seconds / 1e6, (peak - idle) * 1024 / BODY


def large_event_figures(live, event):
    """(GET MB/s, peak RSS over idle RSS in events), the best of three reads."""
    target = "/acq/event?acquisition=large&index=0"
    exchange(live.port, "GET", target)
    idle = status_kib(live.pid, "VmRSS")
    reset_peak_rss(live.pid)
    best = 0.0
    for _ in range(3):
        begin = time.perf_counter()
        got = exchange(live.port, "GET", target)
        best = max(best, len(event) / (time.perf_counter() - begin) / 1e6)
        if got != event:
            raise RuntimeError("the event read differs from the one stored")
    peak = status_kib(live.pid, "VmHWM")
    return best, (peak - idle) * 1024 / len(event)


def main():
    bench = server_bench.reporter()

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        root = work / "data"
        root.mkdir()
        events = [os.urandom(EVENT_SIZE) for _ in range(CHUNKS * EVENTS_PER_CHUNK)]
        make_acquisition(root / "bench", events, chunk_sizes=[EVENTS_PER_CHUNK] * CHUNKS)
        script = work / "random_events.lua"
        script.write_text(RANDOM_EVENTS.replace("{last}", str(len(events) - 1)))
        static = work / "static"
        static.mkdir()
        (static / "event.bin").write_bytes(events[0])
        large = os.urandom(1 << 20) * (BODY // (1 << 20)) + os.urandom(BODY % (1 << 20))
        make_acquisition(root / "large", [large])

        live = LiveServer(root, work / "xdg").start()
        try:
            if shutil.which("wrk") and shutil.which("nginx"):
                ours, theirs = [], []
                for _ in range(ROUNDS):
                    with server_bench.nginx(str(work), location=f"root {static};") as port:
                        theirs.append(server_bench.wrk(port, "/event.bin", success=True))
                    ours.append(event_rate(live, str(script)))
                bench("http-event-1KiB", max(ours), "requests/s")
                bench("nginx-static-1KiB", max(theirs), "requests/s")
                bench("http-event-1KiB-ratio", max(ours) / max(theirs), "x")
            else:
                print("stored_data_bench: wrk or nginx missing (scripts/install-deps.sh --bench): "
                      "no request rates", file=sys.stderr)
            put, get, rss = misc_data_figures(live)
            bench("http-misc-data-100MB-put", put, "MB/s")
            bench("http-misc-data-100MB-get", get, "MB/s")
            bench("http-misc-data-100MB-rss-ratio", rss, "x")
            get, rss = large_event_figures(live, large)
            bench("http-event-100MB-get", get, "MB/s")
            bench("http-event-100MB-rss-ratio", rss, "x")
        finally:
            live.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
