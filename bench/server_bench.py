"""The HTTP service: requests per second on an unrouted path over keep-alive
connections, beside nginx serving the same 404 on another loopback port in the
same run; and how long Server.start() takes until the service answers.

    BENCH http-404 <requests/s> requests/s
    BENCH nginx-404 <requests/s> requests/s
    BENCH http-404-ratio <ours / nginx> x
    BENCH start-to-ready <median ms> ms
"""

import contextlib
import os
import pwd
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import kestrova_srv
from kestrova_testsupport import eventually, free_port

PROBE = "/the/route/does/not/matter"
CONNECTIONS = 4
WRK_THREADS = 2
DURATION = "5s"
ROUNDS = 2  # alternating, best of each: the machine is shared
STARTS = 20
# The server's runtime threads; nginx gets as many worker processes.
SERVER_THREADS = max(2, min(4, os.cpu_count() or 1))


def listening(port):
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
        return True
    return False


def wrk(port, path=PROBE, script=None, success=False):
    """Requests per second; every reply must be the 404 (a success when
    `success`) and no socket may fail. `script` is a wrk Lua script."""
    command = ["wrk", f"-t{WRK_THREADS}", f"-c{CONNECTIONS}", f"-d{DURATION}"]
    if script is not None:
        command += ["-s", script]
    out = subprocess.run(command + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                         check=True).stdout
    if "Socket errors" in out:
        raise RuntimeError(f"wrk saw socket errors:\n{out}")
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    failed = int(non_2xx.group(1)) if non_2xx else 0
    if total == 0 or failed != (0 if success else total):
        raise RuntimeError(f"not every reply was the {'success' if success else '404'}:\n{out}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def reporter():
    """The function that prints a `BENCH <name> <value> <unit>` line, on the
    standard output as it is now, whatever later becomes of file descriptor 1."""
    report = os.dup(1)

    def bench(name, value, unit):
        os.write(report, f"BENCH {name} {value:.{3 if unit == 'x' else 1}f} {unit}\n".encode())
    return bench


@contextlib.contextmanager
def nginx(work, location="return 404;"):
    """nginx on a loopback port, answering every path with `location`'s body."""
    port = free_port()
    user = ""
    if os.geteuid() == 0:  # workers stay with the current user, as without root
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};"
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{user}
worker_processes {SERVER_THREADS};
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location / {{ {location} }}
  }}
}}
""")
    process = subprocess.Popen(["nginx", "-p", work, "-e", f"{work}/error.log", "-c", conf, "-g", "daemon off;"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        if not eventually(lambda: listening(port)):
            raise RuntimeError(f"nginx did not listen: {process.stderr.read().decode(errors='replace')}")
        yield port
    finally:
        process.terminate()
        process.wait(timeout=30)


@contextlib.contextmanager
def server(work):
    port = free_port()
    srv = kestrova_srv.Server(("127.0.0.1", port), os.path.join(work, "data"))
    srv.start()
    try:
        yield port
    finally:
        srv.stop()


def start_to_ready(work):
    """Milliseconds from calling start() to its return, which is when the
    service has answered the probe."""
    times = []
    for _ in range(STARTS):
        srv = kestrova_srv.Server(("127.0.0.1", free_port()), os.path.join(work, "data"))
        begin = time.perf_counter()
        srv.start()
        times.append((time.perf_counter() - begin) * 1000)
        srv.stop()
    return statistics.median(times)


def main():
    missing = [tool for tool in ("wrk", "nginx") if shutil.which(tool) is None]
    bench = reporter()

    with tempfile.TemporaryDirectory() as work:
        # The server's console lines would drown the figures; its log files go
        # to the scratch folder.
        os.environ["XDG_DATA_HOME"] = os.path.join(work, "xdg")
        with open(os.devnull, "wb") as devnull:
            os.dup2(devnull.fileno(), 1)
        bench("start-to-ready", start_to_ready(work), "ms")
        if missing:
            print(f"server_bench: {' and '.join(missing)} missing (scripts/install-deps.sh --bench): "
                  "no throughput figures", file=sys.stderr)
            return 0
        ours, theirs = [], []
        for _ in range(ROUNDS):
            with nginx(work) as port:
                theirs.append(wrk(port))
            with server(work) as port:
                ours.append(wrk(port))
        bench("http-404", max(ours), "requests/s")
        bench("nginx-404", max(theirs), "requests/s")
        bench("http-404-ratio", max(ours) / max(theirs), "x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
