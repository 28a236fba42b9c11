"""What a request head must say of its host, and the forms of target a
server takes, over a raw socket against a real server: every request below is
answered with exactly one reply, and a refused one ends its connection."""

import re

import pytest

from test_hostile_clients import raw_exchange

LIST = b"GET /acq/list HTTP/1.1\r\n"
# Sent after each request on the same connection: a server that went on
# reading after a refusal would answer it too.
NEXT = b"GET /acq/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
CLOSE = b"Connection: close\r\n"


@pytest.mark.parametrize("request_bytes, status, body", [
    # HTTP/1.1 names its host exactly once, with a value that can be one.
    (LIST + b"\r\n", 400, None),
    (LIST + b"Host: x\r\nHost: x\r\n\r\n", 400, None),
    (LIST + b"Host: x\r\nHost: y\r\n\r\n", 400, None),
    (LIST + b"Host: a b\r\n\r\n", 400, None),
    (LIST + b"Host: x/y\r\n\r\n", 400, None),
    (LIST + b"Host: x:8o\r\n\r\n", 400, None),
    (LIST + b"Host: [::1\r\n\r\n", 400, None),
    (LIST + b"Host: x\r\n" + CLOSE + b"\r\n", 200, b'{"acquisitions":[]}'),
    (LIST + b"Host: 127.0.0.1:8000\r\n" + CLOSE + b"\r\n", 200, b'{"acquisitions":[]}'),
    (LIST + b"Host: [::1]:80\r\n" + CLOSE + b"\r\n", 200, b'{"acquisitions":[]}'),
    (LIST + b"Host: \r\n" + CLOSE + b"\r\n", 200, b'{"acquisitions":[]}'),  # a target without authority
    (LIST + b"hOsT: x\r\n" + CLOSE + b"\r\n", 200, b'{"acquisitions":[]}'),
    # HTTP/1.0 knew no Host: it may go without, but not name two.
    (b"GET /acq/list HTTP/1.0\r\n\r\n", 200, b'{"acquisitions":[]}'),
    (b"GET /acq/list HTTP/1.0\r\nHost: x\r\n\r\n", 200, b'{"acquisitions":[]}'),
    (b"GET /acq/list HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400, None),
    # An absolute target is routed by its path and query; the Host field
    # still has to be there, but its value gives way to the target's.
    (b"GET http://x/acq/list HTTP/1.1\r\nHost: x\r\n" + CLOSE + b"\r\n", 200, b'{"acquisitions":[]}'),
    (b"GET http://x:8000/acq/list HTTP/1.1\r\nHost: elsewhere\r\n" + CLOSE + b"\r\n", 200, b'{"acquisitions":[]}'),
    (b"GET HTTPS://X/acq/list HTTP/1.1\r\nHost: x\r\n" + CLOSE + b"\r\n", 200, b'{"acquisitions":[]}'),
    (b"GET http://x/acq/list HTTP/1.0\r\n\r\n", 200, b'{"acquisitions":[]}'),
    (b"GET http://x/acq/show?name=nope HTTP/1.1\r\nHost: x\r\n" + CLOSE + b"\r\n", 400,
     b'{"error_id":9,"message":"no acquisition with the given name"}'),
    (b"GET http://x HTTP/1.1\r\nHost: x\r\n" + CLOSE + b"\r\n", 200, None),  # an empty path is "/"
    (b"GET http://x?a=b HTTP/1.1\r\nHost: x\r\n" + CLOSE + b"\r\n", 200, None),
    (b"GET http://x/acq/list HTTP/1.1\r\n\r\n", 400, None),
    (b"GET http://x/acq/list HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, None),
    (b"GET http://user@x/acq/list HTTP/1.1\r\nHost: x\r\n\r\n", 400, None),  # no user in a request's target
    (b"GET http:/acq/list HTTP/1.1\r\nHost: x\r\n\r\n", 400, None),  # an http target names its host
    (b"GET http:///acq/list HTTP/1.1\r\nHost: x\r\n\r\n", 400, None),
    (b"GET ftp://x/acq/list HTTP/1.1\r\nHost: x\r\n" + CLOSE + b"\r\n", 404, b""),  # not ours to serve
], ids=[
    "1.1-no-host", "1.1-two-hosts", "1.1-two-different-hosts", "1.1-host-with-space", "1.1-host-with-slash",
    "1.1-host-bad-port", "1.1-host-open-bracket", "1.1-host", "1.1-host-with-port", "1.1-host-ipv6",
    "1.1-empty-host", "1.1-host-any-case", "1.0-no-host", "1.0-host", "1.0-two-hosts",
    "absolute", "absolute-other-host", "absolute-any-case", "absolute-1.0-no-host", "absolute-with-query",
    "absolute-empty-path", "absolute-empty-path-with-query", "absolute-no-host", "absolute-two-hosts",
    "absolute-with-user", "absolute-without-authority", "absolute-empty-host", "other-scheme",
])
def test_a_request_is_answered_by_its_host_field_and_its_target(server, request_bytes, status, body):
    received = raw_exchange(server.port, request_bytes + NEXT)

    replies = re.findall(rb"HTTP/1\.[01] \d{3} ", received)
    assert len(replies) == 1, received
    assert re.match(rb"HTTP/1\.[01] %d " % status, received), received
    head, _, sent_body = received.partition(b"\r\n\r\n")
    if status == 400 and body is None:
        assert b"\r\nConnection: close\r\n" in head + b"\r\n", received
    if body is not None:
        assert sent_body == body, received
