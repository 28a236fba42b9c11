"""Helpers of the server tests. `in_child` runs a test's body in a child
interpreter of its own, so that a server that crashes fails that test and not
the whole run; the child's output is shown when it fails."""

import contextlib
import functools
import http.client
import inspect
import os
import pickle
import subprocess
import tempfile

import pytest
from kestrova_testsupport import DEADLINE

PYTHON = "/usr/bin/python3"
CHILD_TIMEOUT = 4 * DEADLINE  # a child may wait out DEADLINE more than once before it fails

_BOOT = """
import importlib.util, os, pickle, sys
source, name, args, kwargs = pickle.loads(sys.stdin.buffer.read())
sys.path.insert(0, os.path.dirname(source))
spec = importlib.util.spec_from_file_location("server_test_in_child", source)
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
getattr(module, name).__wrapped__(*args, **kwargs)
"""


def in_child(test):
    """The test's arguments (fixtures included) travel to the child pickled;
    its log files go to a data folder of its own."""

    @functools.wraps(test)
    def run(*args, **kwargs):
        payload = pickle.dumps((inspect.getfile(test), test.__name__, args, kwargs))
        with tempfile.TemporaryDirectory() as data_home:
            env = dict(os.environ, XDG_DATA_HOME=data_home)
            done = subprocess.run([PYTHON, "-c", _BOOT], input=payload, capture_output=True, env=env,
                                  timeout=CHILD_TIMEOUT)
        if done.returncode != 0:
            pytest.fail(f"child exited with {done.returncode}\n--- stdout\n{done.stdout.decode(errors='replace')}"
                        f"\n--- stderr\n{done.stderr.decode(errors='replace')}", pytrace=False)

    return run


def request(port, method, path, host="127.0.0.1"):
    """(status, headers, body) of one request on a connection of its own."""
    conn = http.client.HTTPConnection(host, port, timeout=DEADLINE)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def refused(port):
    """Nothing listens at `port` (a connection that the closing listener still
    held and then reset is a "not yet")."""
    try:
        request(port, "GET", "/")
    except ConnectionRefusedError:
        return True
    except ConnectionError:
        pass
    return False


@contextlib.contextmanager
def stdout_into(path):
    """Points file descriptor 1, where the server's console lines go, at `path`."""
    saved = os.dup(1)
    with open(path, "wb") as target:
        os.dup2(target.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
