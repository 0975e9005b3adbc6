"""A declared body larger than anything the routes read must not make the
head itself unreadable: the route still answers, then the connection closes."""
from conftest import raw_request


def test_a_large_declared_body_does_not_spoil_the_head(helper):
    host = b"Host: 127.0.0.1:%d\r\n" % helper.port  # without the port it is refused with 403
    digest = raw_request(helper.port, b"GET /ping HTTP/1.1\r\n" + host + b"\r\n").split(b"\r\n\r\n", 1)[1]
    for length in (2 * 1024 * 1024, 1 << 40):
        reply = raw_request(helper.port, b"GET /ping HTTP/1.1\r\n" + host +
                            b"Content-Length: %d\r\n\r\n" % length)
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 "), reply
        assert body == digest
        assert b"connection: close" in head.lower()
