"""A declared body larger than anything the routes read must not make the
head itself unreadable: the route still answers, then the connection closes."""
import pytest

from shared.wire import raw_request


def _digest(port):
    return raw_request(port, b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).partition(b"\r\n\r\n")[2]


@pytest.mark.parametrize("method,path", [(b"GET", b"/ping"), (b"POST", b"/stop")])
def test_a_large_declared_body_does_not_spoil_the_head(helper, method, path):
    expected = _digest(helper.port) if path == b"/ping" else b""
    for length in (2 * 1024 * 1024, 1 << 40):
        reply = raw_request(helper.port, b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
                            % (method, path, helper.port, length))
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 "), reply
        assert body == expected
        assert b"connection: close" in head.lower()
