"""A 1 GB misc-data item over HTTP with curl, beside nginx serving the same
file from disk in the same run; the server runs in a child process of its own:

    BENCH http-misc-data-1GB-put <MB/s> MB/s           PUT "/acq/misc-data" of the item
    BENCH http-misc-data-1GB-get <MB/s> MB/s           GET of the same item
    BENCH nginx-static-1GB <MB/s> MB/s                 nginx sending the same file
    BENCH http-misc-data-1GB-put-ratio <ours / nginx> x     goal: at least 0.5
    BENCH http-misc-data-1GB-get-ratio <ours / nginx> x     goal: at least 0.5
    BENCH http-misc-data-1GB-rss-growth <MiB> MiB      the server's peak RSS during the PUT
                                                       and GET over its idle RSS; goal: at most 64
    BENCH disk-write-fdatasync-1GB <MB/s> MB/s         the item written and flushed to the disk
                                                       the server writes to, as `dd conv=fdatasync` would
    BENCH http-misc-data-1GB-put-disk-ratio <PUT / disk> x  goal: at least 0.8

A PUT ends only once its item has reached the disk: the disk's own write
and flush, measured between the PUTs, is what bounds it.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import server_bench

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "src" / "web_api" / "tests"))
sys.path.insert(0, str(REPO / "velloc" / "python_api" / "tests"))
from live_server import LiveServer, reset_peak_rss, status_kib  # noqa: E402
from velloc_files import make_acquisition  # noqa: E402

SIZE = 1000 * 1000 * 1000
ROUNDS = server_bench.ROUNDS
TARGET = "/acq/misc-data?acquisition=bench&type=readout_metadata"


def curl(*args):
    """Bytes per second as curl reports them for one transfer; any failure raises."""
    out = subprocess.run(["curl", "--silent", "--show-error", "--fail", "--output", "/dev/null", *args],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


def put_rate(port, item):
    return curl("--upload-file", str(item), "--header", "Content-Type: application/octet-stream",
                "--header", "Expect:", "--write-out", "%{speed_upload}", f"http://127.0.0.1:{port}{TARGET}")


def get_rate(port, path=TARGET):
    return curl("--write-out", "%{speed_download}", f"http://127.0.0.1:{port}{path}")


def disk_rate(item, directory):
    """Bytes per second of writing `item` (read from the page cache) into a new
    file of `directory` in 1 MiB pieces and flushing it to the disk."""
    target = directory / "disk-probe.bin"
    piece = bytearray(1 << 20)
    with open(item, "rb", buffering=0) as source:
        while source.readinto(piece):  # in the cache before the clock starts, as for curl
            pass
        source.seek(0)
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            begun = time.perf_counter()
            written = 0
            while n := source.readinto(piece):
                written += os.write(fd, memoryview(piece)[:n])
            os.fdatasync(fd)
            elapsed = time.perf_counter() - begun
        finally:
            os.close(fd)
            target.unlink()
    if written != SIZE:
        raise RuntimeError("the disk probe wrote less than the item")
    return written / elapsed


def write_item(path):
    piece = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(SIZE // len(piece)):
            f.write(piece)
        f.write(piece[:SIZE % len(piece)])


def main():
    if shutil.which("curl") is None or shutil.which("nginx") is None:
        print("misc_data_bench: curl or nginx missing (scripts/install-deps.sh --bench)", file=sys.stderr)
        return 0
    bench = server_bench.reporter()

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        root = work / "data"
        root.mkdir()
        make_acquisition(root / "bench")
        static = work / "static"
        static.mkdir()
        item = static / "item.bin"
        write_item(item)

        live = LiveServer(root, work / "xdg").start()
        try:
            puts, gets, theirs, disks = [], [], [], []
            idle = status_kib(live.pid, "VmRSS")
            reset_peak_rss(live.pid)
            for _ in range(ROUNDS):
                disks.append(disk_rate(item, root))
                puts.append(put_rate(live.port, item))
                gets.append(get_rate(live.port))
                with server_bench.nginx(str(work), location=f"root {static};") as port:
                    theirs.append(get_rate(port, "/item.bin"))
            peak = status_kib(live.pid, "VmHWM")
            stored = root / "bench" / "readout_metadata"
            if stored.stat().st_size != SIZE:
                raise RuntimeError("the stored item differs in size from the one sent")
        finally:
            live.stop()
    put, get, nginx, disk = max(puts) / 1e6, max(gets) / 1e6, max(theirs) / 1e6, max(disks) / 1e6
    bench("http-misc-data-1GB-put", put, "MB/s")
    bench("http-misc-data-1GB-get", get, "MB/s")
    bench("nginx-static-1GB", nginx, "MB/s")
    bench("http-misc-data-1GB-put-ratio", put / nginx, "x")
    bench("http-misc-data-1GB-get-ratio", get / nginx, "x")
    bench("http-misc-data-1GB-rss-growth", (peak - idle) / 1024, "MiB")
    bench("disk-write-fdatasync-1GB", disk, "MB/s")
    bench("http-misc-data-1GB-put-disk-ratio", put / disk, "x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
