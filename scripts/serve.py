"""Runs a server in the foreground until Ctrl+C or SIGTERM: what `make serve` starts.

    PYTHONPATH=build/python /usr/bin/python3 scripts/serve.py --host 127.0.0.1 --port 8000 --output data
"""

import argparse
import os
import signal
import sys
import time

import kestrova_srv


class Terminated(Exception):
    """SIGTERM arrived (a service manager or a container stopping the script)."""


def terminate(signum, frame):
    raise Terminated


def main():
    parser = argparse.ArgumentParser(description="Run a kestrova_srv server until Ctrl+C or SIGTERM.")
    parser.add_argument("--host", default="127.0.0.1", help="IP address to listen on (IPv6 with or without brackets)")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--output", default="data", help="output directory, created when missing")
    args = parser.parse_args()

    host = args.host
    if ":" in host and not host.startswith("["):
        host = f"[{host}]"
    os.makedirs(args.output, exist_ok=True)
    server = kestrova_srv.Server((host, args.port), args.output)
    # SIGTERM ends the wait below as Ctrl+C does, so that the server stops as
    # stop() does and stores the events still on their way; the default action
    # would end the process with them.
    signal.signal(signal.SIGTERM, terminate)
    try:
        try:
            server.start()
        except (OSError, TimeoutError) as error:
            print(f"serve: cannot serve on {host}:{args.port}: {error}", file=sys.stderr)
            return 1

        print(f"Listening on http://{host}:{args.port}/ (documentation at /api/), writing into "
              f"{os.path.abspath(args.output)}. Ctrl+C stops.", flush=True)
        while True:
            time.sleep(3600)
    except (KeyboardInterrupt, Terminated):
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # a second one does not cut the stop short
        server.stop()
    print("Stopped.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
