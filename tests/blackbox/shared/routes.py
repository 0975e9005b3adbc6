"""The route table and its refusals through the real server: HTTP/1.1,
HTTP/1.0 and h2c, well-formed and malformed requests. Both suites run these
tests (`from shared.routes import *`) with a `helper` fixture of their own
that has `port`, `sm.proc.poll()` and `stderr_lines()`."""
import re
import socket
import subprocess
import tempfile
import threading

from .wire import h2_request, raw_request

TEXT = "text/plain; charset=utf-8"
NOT_ALLOWED = (405, b"HTTP method not allowed")
UNSUPPORTED = (415, b"The request's content-type is not supported")
MAX_BODY = 1024 * 1024


class Http1:
    """One HTTP/1 connection with a minimal response reader."""

    def __init__(self, port, timeout=10.0):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data: bytes):
        self.sock.sendall(data)

    def request(self, method, target, headers=(), body=b"", version="1.1", host=True, length=True):
        lines = [f"{method} {target} HTTP/{version}"]
        if host:
            lines.append(f"Host: 127.0.0.1:{self.port}")
        lines += [f"{k}: {v}" for k, v in headers]
        if body and length:
            lines.append(f"Content-Length: {len(body)}")
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def response(self, has_body=True):
        """(status, headers with lower-case names, body)"""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0")) if has_body else 0
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(status_line.split(" ")[1]), headers, body

    def closed_by_peer(self) -> bool:
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def ask(port, method, target, **kw):
    c = Http1(port)
    try:
        c.request(method, target, **kw)
        return c.response(has_body=method != "HEAD")
    finally:
        c.close()


def assert_text(got, want):
    status, headers, body = got
    assert (status, body) == want
    assert headers["content-type"] == TEXT


def deserialize_error(cause):
    return 400, b"Request body deserialize error: " + cause.encode()


def assert_still_serving(helper):
    status, _, body = ask(helper.port, "GET", "/ping")
    assert status == 200 and len(body) == 64
    assert helper.sm.proc.poll() is None


# --- methods and paths ---------------------------------------------------

ROUTED_TO_PING = ["/ping", "/ping/", "/ping/anything/else", "/ping?x=1", "/ping?x=/start"]
NOT_A_ROUTE = [
    ("GET", "/PING"), ("GET", "/pin"), ("GET", "/pingx"), ("GET", "/"), ("GET", "//ping"),
    ("GET", "/%70ing"), ("GET", "/?ping"), ("POST", "/ping"), ("PUT", "/logs"), ("GET", "/start"),
    ("GET", "/stop"), ("GET", "/shutdown"), ("POST", "/logs"), ("DELETE", "/start"), ("get", "/ping"),
    ("PATCH", "/nothing/at/all"), ("OPTIONS", "*"), ("GET", "https://127.0.0.1:49890/ping"),
]


def test_methods_and_paths_over_http1(helper):
    c = Http1(helper.port)  # one persistent connection for all of them
    for target in ROUTED_TO_PING:
        c.request("GET", target)
        status, headers, body = c.response()
        assert status == 200, target
        assert len(body) == 64 and headers["content-type"] == TEXT
    for method, target in NOT_A_ROUTE:
        c.request(method, target)
        assert_text(c.response(), NOT_ALLOWED)
    c.request("HEAD", "/ping")
    status, headers, _ = c.response(has_body=False)
    assert status == 405 and headers["content-type"] == TEXT
    c.request("GET", "/ping")
    assert c.response()[0] == 200
    c.close()


def test_methods_and_paths_over_h2c(helper):
    for target in ROUTED_TO_PING:
        status, headers, body = h2_request(helper.port, "GET", target)
        assert status == 200 and len(body) == 64 and headers["content-type"] == TEXT
    for method, target in NOT_A_ROUTE[:12]:
        status, headers, body = h2_request(helper.port, method, target)
        assert (status, body) == NOT_ALLOWED, (method, target)
        assert headers["content-type"] == TEXT
    status, _, _ = h2_request(helper.port, "HEAD", "/ping")
    assert status == 405


# --- the start route's body checks -----------------------------------------

ACCEPTED_TYPES = [None, "application/json", "Application/JSON", "application/json; charset=utf-8",
                  'application/json;charset="utf-8"', "application/json+x"]
REFUSED_TYPES = ["text/plain", "application/vnd.x+json", "application/jsonx", "application", "json",
                 "application/json; charset", "application/json charset=utf-8", "application/x-www-form-urlencoded",
                 "multipart/form-data; boundary=x"]


def test_start_content_type_comes_before_the_body(helper):
    missing_path = deserialize_error("missing field `path` at line 1 column 2")
    for ct in ACCEPTED_TYPES:
        headers = [("Content-Type", ct)] if ct is not None else []
        assert_text(ask(helper.port, "POST", "/start", headers=headers, body=b"{}"), missing_path)
        status, h, body = h2_request(helper.port, "POST", "/start", headers=headers, body=b"{}")
        assert (status, body) == missing_path and h["content-type"] == TEXT
    for ct in REFUSED_TYPES:
        assert_text(ask(helper.port, "POST", "/start", headers=[("Content-Type", ct)], body=b"not json"), UNSUPPORTED)
        status, _, body = h2_request(helper.port, "POST", "/start", headers=[("content-type", ct)], body=b"{}")
        assert (status, body) == UNSUPPORTED, ct
    # bytes outside visible ASCII, which Python's h2 would not send
    assert_text(ask(helper.port, "POST", "/start", headers=[("Content-Type", "application/json; x=\xe9")],
                    body=b"{}"), UNSUPPORTED)


def test_start_body_framings(helper):
    port = helper.port
    eof = deserialize_error("EOF while parsing a value at line 1 column 1")
    # empty bodies: no Content-Length, zero Content-Length, HTTP/1.0, h2 without DATA
    assert_text(ask(port, "POST", "/start"), eof)
    assert_text(ask(port, "POST", "/start", headers=[("Content-Length", "0")]), eof)
    assert_text(ask(port, "POST", "/start", version="1.0", host=False), eof)
    status, _, body = h2_request(port, "POST", "/start")
    assert (status, body) == eof

    short = deserialize_error("invalid length 2, expected struct StartParams with 4 elements at line 1 column 9")
    assert_text(ask(port, "POST", "/start/extra", body=b'["p","a"]'), short)
    assert_text(ask(port, "POST", "/start", version="1.0", host=False, body=b'["p","a"]'), short)
    chunked = b"4\r\n[\"p\"\r\n5\r\n,\"a\"]\r\n0\r\n\r\n"
    assert_text(ask(port, "POST", "/start", headers=[("Transfer-Encoding", "chunked")], body=chunked, length=False),
                short)

    # a body of exactly the bound is read whole
    doc = b"{}" + b" " * (MAX_BODY - 2)
    assert_text(ask(port, "POST", "/start", body=doc), deserialize_error("missing field `path` at line 1 column 2"))

    bad_utf8 = b'{"path":"\xff","arg":"a"}'
    assert_text(ask(port, "POST", "/start", body=bad_utf8),
                deserialize_error("invalid UTF-8 in string at line 1 column 10"))
    status, _, body = h2_request(port, "POST", "/start", body=bad_utf8)
    assert (status, body) == deserialize_error("invalid UTF-8 in string at line 1 column 10")


def test_start_body_read_failures(helper):
    # broken chunk framing
    c = Http1(helper.port)
    c.request("POST", "/start", headers=[("Transfer-Encoding", "chunked")], body=b"zz\r\n{}\r\n0\r\n\r\n", length=False)
    status, headers, body = c.response()
    assert status == 400 and headers["content-type"] == TEXT
    assert body.startswith(b"Request body read error: ") and len(body) > len(b"Request body read error: ")
    assert not body.endswith(b"\n")
    c.close()

    # the client stops sending halfway through the body
    c = Http1(helper.port)
    c.request("POST", "/start", headers=[("Content-Length", "100")], body=b'{"path":', length=False)
    c.sock.shutdown(socket.SHUT_WR)
    status, headers, body = c.response()
    assert status == 400 and body.startswith(b"Request body read error: ")
    c.close()
    assert_still_serving(helper)


def test_oversized_bodies_get_413(helper):
    port = helper.port
    # refused on its Content-Length alone, before any of it is sent
    c = Http1(port)
    c.request("POST", "/start", headers=[("Content-Length", str(MAX_BODY + 1))], length=False)
    status, headers, body = c.response()
    assert status == 413 and headers["content-type"] == TEXT and body and not body.endswith(b"\n")
    assert c.closed_by_peer()
    c.close()

    # a chunked body that grows past the bound
    c = Http1(port)
    c.request("POST", "/start", headers=[("Transfer-Encoding", "chunked")], length=False)
    chunk = b"%x\r\n%s\r\n" % (64 * 1024, b" " * 64 * 1024)
    try:
        for _ in range(MAX_BODY // (64 * 1024) + 2):
            c.send(chunk)
    except (BrokenPipeError, ConnectionResetError):
        pass
    assert c.response()[0] == 413
    c.close()

    # h2: DATA past the bound
    with tempfile.NamedTemporaryFile() as f:
        f.write(b" " * (MAX_BODY + 1))
        f.flush()
        p = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                            "--data-binary", f"@{f.name}", "-H", "Content-Type: application/json",
                            f"http://127.0.0.1:{port}/start"], capture_output=True, timeout=30)
        assert p.stdout == b"413"
    assert_still_serving(helper)


# --- requests a browser sends for another site -----------------------------

def test_foreign_hosts_and_sites_are_refused(helper):
    port = helper.port
    host_refusal = f"Forbidden: the Host must be 127.0.0.1:{port} or localhost:{port}".encode()
    refused = [
        ([("Host", "evil.example")], host_refusal),
        ([("Host", f"evil.example:{port}")], host_refusal),
        ([("Host", "127.0.0.1")], host_refusal),
        ([("Host", f"127.0.0.1:{port + 1}")], host_refusal),
        ([("Host", f"localhost:{port}"), ("Origin", "http://evil.example")], b"Forbidden: cross-origin request"),
        ([("Host", f"localhost:{port}"), ("Origin", "null")], b"Forbidden: cross-origin request"),
        ([("Host", f"localhost:{port}"), ("Sec-Fetch-Site", "cross-site")], b"Forbidden: cross-site request"),
        ([("Host", f"localhost:{port}"), ("Sec-Fetch-Site", "same-site")], b"Forbidden: cross-site request"),
    ]
    for headers, reason in refused:
        for method, target in [("GET", "/ping"), ("POST", "/start"), ("POST", "/shutdown"), ("POST", "/stop")]:
            got = ask(port, method, target, headers=headers, host=False, body=b'["p","a",null]')
            assert_text(got, (403, reason))
    passed = [
        [],
        [("Host", f"localhost:{port}")],
        [("Host", f"LOCALHOST:{port}"), ("Origin", f"http://localhost:{port}"), ("Sec-Fetch-Site", "same-origin")],
        [("Host", f"127.0.0.1:{port}"), ("Sec-Fetch-Site", "none")],
    ]
    for headers in passed:
        assert ask(port, "GET", "/ping", headers=headers, host=False, version="1.0")[0] == 200
    # over h2 the :authority counts
    status, _, body = h2_request(port, "GET", "/ping", authority="evil.example")
    assert (status, body) == (403, host_refusal)
    assert h2_request(port, "GET", "/ping", authority=f"localhost:{port}")[0] == 200
    status, _, body = h2_request(port, "POST", "/shutdown", headers=[("origin", "http://evil.example")])
    assert (status, body) == (403, b"Forbidden: cross-origin request")
    assert_still_serving(helper)


# --- malformed HTTP -------------------------------------------------------

MALFORMED = [
    b"GET\r\n\r\n",
    b"GET /ping\r\n\r\n",
    b"GET /ping HTTP/9.9\r\n\r\n",
    b"GET  /ping HTTP/1.1\r\n\r\n",
    b" / HTTP/1.1\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nNo colon here\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nBad Name: x\r\n\r\n",
    b"GET /p\x00ng HTTP/1.1\r\n\r\n",
    b"POST /start HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n12345",
    b"POST /start HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
    b"POST /start HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n",
    b"GET /ping HTTP/1.1\r\n" + b"X-Many: 1\r\n" * 5000 + b"\r\n",
    b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n",
    bytes(range(256)) * 4,
    b"\x00" * 1000,
    b"\r\n" * 100,
]
BROKEN_H2 = [
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\xff" * 64,
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00" + b"\x00\xff\xff\xff\x01\x05\x00\x00\x00\x01",
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes(range(256)) * 4,
]


def test_malformed_requests_never_take_the_server_down(helper):
    port = helper.port
    for data in MALFORMED:
        reply = raw_request(port, data)
        assert reply == b"" or reply.startswith(b"HTTP/1.1 4"), data[:40]
        assert_still_serving(helper)
    for data in BROKEN_H2:
        raw_request(port, data)
        assert_still_serving(helper)
    lines = helper.stderr_lines()
    assert lines[0] == f"helper: listening on 127.0.0.1:{port}"
    assert all(line.startswith("helper: ") for line in lines)


def test_cut_connections_and_stalled_clients_do_not_block_others(helper):
    port = helper.port
    stalled = []
    for data in [b"GET /pi", b"POST /start HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"pa",
                 b"POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", b"PRI * HTTP/2.0\r\n"]:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(data)
        stalled.append(s)
    assert_still_serving(helper)
    # cut mid-head and mid-body, with and without a reset
    for data in [b"GET /ping HTTP/1.1\r\nHo", b"POST /start HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"pa"]:
        for reset in (False, True):
            s = socket.create_connection(("127.0.0.1", port))
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.sendall(data)
            s.close()
    for s in stalled:
        s.close()

    # many clients at once, each with a valid and a refused request
    errors = []

    def client():
        try:
            c = Http1(port)
            c.request("GET", "/ping")
            assert c.response()[0] == 200
            c.request("POST", "/start", headers=[("Content-Type", "text/plain")], body=b"x")
            assert c.response()[:1] == (415,)
            c.close()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=client) for _ in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert_still_serving(helper)


def test_unread_bodies_keep_a_persistent_connection_in_step(helper):
    c = Http1(helper.port)
    # a refused start with a body, then a request on the same connection
    c.request("POST", "/start", headers=[("Content-Type", "text/plain")], body=b"GET /ping HTTP/1.1\r\n\r\n")
    assert_text(c.response(), UNSUPPORTED)
    c.request("GET", "/nothing", body=b"x" * 1000)
    assert_text(c.response(), NOT_ALLOWED)
    c.request("GET", "/ping")
    status, _, body = c.response()
    assert status == 200 and len(body) == 64
    c.close()


# --- HTTP/1.1 as its RFCs say -------------------------------------------------

def test_http11_needs_exactly_one_host(helper):
    port = helper.port
    own = ("Host", f"127.0.0.1:{port}")
    cases = [
        ("1.1", [own], 200),
        ("1.0", [], 200),
        ("1.1", [], 400),
        ("1.1", [own, own], 400),
        ("1.1", [own, ("Host", "evil.example")], 400),
        ("1.0", [own, own], 400),
    ]
    for version, hosts, want in cases:
        c = Http1(port)
        c.request("GET", "/ping", headers=hosts, version=version, host=False)
        status, headers, body = c.response()
        assert status == want, (version, hosts)
        if want == 400:
            assert headers["content-type"] == TEXT and body.startswith(b"Bad request: ")
            assert version == "1.0" or headers["connection"] == "close"
            assert c.closed_by_peer()
        c.close()


def test_absolute_form_targets(helper):
    port = helper.port
    own = f"127.0.0.1:{port}"
    host_refusal = f"Forbidden: the Host must be 127.0.0.1:{port} or localhost:{port}".encode()
    cases = [
        ("GET", f"http://{own}/ping", own, 200),
        ("GET", f"HTTP://localhost:{port}/ping/x?y=1", own, 200),
        # the target's authority is checked in place of the Host
        ("GET", f"http://{own}/ping", "evil.example", 200),
        ("GET", f"http://evil.example:{port}/ping", own, 403),
        ("GET", f"http://127.0.0.1:{port + 1}/ping", own, 403),
        ("POST", f"http://{own}/ping", own, 405),
        ("GET", f"http://{own}/", own, 405),
    ]
    c = Http1(port)  # none of these ends the connection
    for method, target, host, want in cases:
        c.request(method, target, headers=[("Host", host)], host=False)
        status, headers, body = c.response()
        assert status == want, target
        if want == 200:
            assert len(body) == 64
        elif want == 403:
            assert body == host_refusal
    c.close()


ALLOWED = [("POST", "/ping", "GET"), ("HEAD", "/ping", "GET"), ("PUT", "/logs/x", "GET"), ("GET", "/start", "POST"),
           ("GET", "/stop", "POST"), ("GET", "/shutdown", "POST"), ("GET", "/nothing", ""), ("DELETE", "/", "")]


def test_method_refusals_carry_allow(helper):
    c = Http1(helper.port)
    for method, target, allow in ALLOWED:
        c.request(method, target)
        status, headers, _ = c.response(has_body=method != "HEAD")
        assert (status, headers.get("allow")) == (405, allow), (method, target)
        status, headers, _ = h2_request(helper.port, method, target)
        assert (status, headers.get("allow")) == (405, allow), (method, target)
    c.request("GET", "/ping")
    status, headers, _ = c.response()
    assert status == 200 and "allow" not in headers
    c.close()


def test_every_origin_line_counts(helper):
    port = helper.port
    own = f"http://127.0.0.1:{port}"
    cases = [
        ([own, f"http://localhost:{port}"], 200),
        ([own, "http://evil.example"], 403),
        (["http://evil.example", own], 403),
        ([own, "null"], 403),
    ]
    for origins, want in cases:
        status, _, body = ask(port, "GET", "/ping", headers=[("Origin", o) for o in origins])
        assert status == want, origins
        status, _, body = h2_request(port, "GET", "/ping", headers=[("origin", o) for o in origins])
        assert status == want, origins
        if want == 403:
            assert body == b"Forbidden: cross-origin request"


def test_h2_host_must_name_the_authority(helper):
    import h2.config
    import h2.connection
    import h2.errors
    import h2.events

    port = helper.port
    # (:authority, host, reset)
    cases = [
        (f"127.0.0.1:{port}", f"127.0.0.1:{port}", False),
        (f"localhost:{port}", f"LocalHost:{port}", False),
        (f"127.0.0.1:{port}", "evil.example", True),
        (f"127.0.0.1:{port}", f"localhost:{port}", True),
        (f"127.0.0.1:{port}", f"127.0.0.1:{port + 1}", True),
    ]
    config = h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                       normalize_outbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        conn.initiate_connection()
        for authority, host, reset in cases:  # one connection: a reset ends only its stream
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "GET"), (":path", "/ping"), (":scheme", "http"),
                                    (":authority", authority), ("host", host)], end_stream=True)
            s.sendall(conn.data_to_send())
            outcome = None
            while outcome is None:
                chunk = s.recv(65536)
                assert chunk, "connection closed"
                for ev in conn.receive_data(chunk):
                    if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                        outcome = ("status", dict(ev.headers)[b":status"])
                    elif isinstance(ev, h2.events.StreamReset) and ev.stream_id == sid:
                        outcome = ("reset", ev.error_code)
                s.sendall(conn.data_to_send())
            want = ("reset", h2.errors.ErrorCodes.PROTOCOL_ERROR) if reset else ("status", b"200")
            assert outcome == want, (authority, host)


def chunked(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)


def test_unknown_transfer_codings_close_the_connection(helper):
    port = helper.port
    smuggled = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
    # (version, Transfer-Encoding lines, status); the body is what a reader
    # that ignored the coding would take for a second request
    cases = [
        ("1.1", ["gzip"], 400),
        ("1.1", ["xchunked"], 400),
        ("1.1", ["identity"], 400),
        ("1.1", ["chunked, identity"], 400),
        ("1.1", ["chunked", "identity"], 400),
        ("1.1", ["chunked, chunked"], 400),
        ("1.1", ["gzip, chunked"], 501),
        ("1.1", ["gzip", "chunked"], 501),
        ("1.0", ["chunked"], 400),
    ]
    for version, codings, want in cases:
        for method, target in [("POST", "/start"), ("GET", "/ping")]:
            head = f"{method} {target} HTTP/{version}\r\nHost: 127.0.0.1:{port}\r\n"
            head += "".join(f"Transfer-Encoding: {c}\r\n" for c in codings) + "\r\n"
            body = chunked(smuggled) if codings[-1].endswith("chunked") else smuggled
            reply = raw_request(port, head.encode() + body)
            assert reply.startswith(b"HTTP/%s %d " % (version.encode(), want)), (codings, target, reply[:80])
            assert len(re.findall(rb"(?:^|\n)HTTP/1\.\d \d{3} ", reply)) == 1, (codings, target)
            assert version == "1.0" or b"connection: close" in reply.lower()
    assert_still_serving(helper)


def test_expect_100_continue(helper):
    port = helper.port
    # the start route reads its body: 100 first, then the body is sent
    c = Http1(port)
    for _ in range(2):  # and the connection stays usable
        c.request("POST", "/start", headers=[("Expect", "100-continue"), ("Content-Length", "2"),
                                             ("Content-Type", "application/json")])
        assert c.response(has_body=False)[0] == 100
        c.send(b"{}")
        assert_text(c.response(), deserialize_error("missing field `path` at line 1 column 2"))
    c.close()

    # refusals and routes that do not read the body: the final answer at
    # once, and the connection ends, since the client may hold the body back
    refusals = [
        ("POST", "/start", [("Content-Type", "text/plain")], 10, 415),
        ("GET", "/start", [], 10, 405),
        ("POST", "/start", [("Origin", "http://evil.example")], 10, 403),
        ("POST", "/start", [], MAX_BODY + 1, 413),
        ("GET", "/ping", [], 10, 200),
    ]
    for method, target, headers, length, want in refusals:
        c = Http1(port)
        c.request(method, target, headers=headers + [("Expect", "100-continue"), ("Content-Length", str(length))])
        status, headers, _ = c.response()
        assert status == want, (method, target)
        assert headers["connection"] == "close" and c.closed_by_peer()
        c.close()

    # HTTP/1.0 cannot ask for it: the body follows at once, no 100 comes
    reply = raw_request(port, b"POST /start HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}")
    assert reply.startswith(b"HTTP/1.0 400 ") and reply.count(b"HTTP/1.") == 1, reply[:80]


__all__ = [name for name in list(globals()) if name.startswith("test_")]
