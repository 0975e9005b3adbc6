"""What an HTTP/1 client can make the helper hold: bytes of a request that the
parser's own limits do not cover, and time, whatever the client sends."""
import select
import socket
import threading
import time

from shared.procfs import status_kib

HEAD_BYTES = 16 * 1024
RSS_BOUND_KIB = 16 * 1024


def read_response(sock, timeout=20.0) -> bytes:
    """One response, head and body as far as its Content-Length says."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def flood(port, opening: bytes, filler: bytes, offered=64 * 1024 * 1024):
    """Sends `opening`, then `filler` over and over while reading what comes
    back; returns (response head and what follows, how the sending ended, bytes sent)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    outcome = {"sent": 0}

    def send_forever():
        block = filler * (64 * 1024 // len(filler))
        try:
            sock.sendall(opening)
            while outcome["sent"] < offered:
                outcome["sent"] += sock.send(block)
            outcome["result"] = "all sent"
        except OSError as e:
            outcome["result"] = f"cut off: {e}"

    sender = threading.Thread(target=send_forever)
    sender.start()
    try:
        reply = read_response(sock)
    finally:
        sender.join(timeout=60)
        sock.close()
    assert not sender.is_alive()
    return reply, outcome["result"], outcome["sent"]


CHUNKED_HEAD = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
FRAMING_REFUSAL = b"Request body read error: a chunk header or the trailer section exceeds 16384 bytes"
# (what grows without end, sent first, the filler repeated, the answer's status line and body)
ENDLESS = [
    ("chunk extension", CHUNKED_HEAD + b"1;a=", b"a", b"HTTP/1.1 400 ", FRAMING_REFUSAL),
    ("chunk size", CHUNKED_HEAD, b"0", b"HTTP/1.1 400 ", FRAMING_REFUSAL),
    ("trailer field", CHUNKED_HEAD + b"1\r\n{\r\n0\r\nX-Trailer: ", b"a", b"HTTP/1.1 400 ", FRAMING_REFUSAL),
    ("trailer lines", CHUNKED_HEAD + b"0\r\n", b"X-T: a\r\n", b"HTTP/1.1 400 ", FRAMING_REFUSAL),
    ("head field", b"GET /ping HTTP/1.1\r\nX-Long: ", b"a", b"HTTP/1.1 431 ", b"Request header fields too large"),
    ("head lines", b"GET /ping HTTP/1.1\r\n", b"X: a\r\n", b"HTTP/1.1 431 ", b"Request header fields too large"),
    ("target", b"GET /", b"a", b"HTTP/1.1 431 ", b"Request header fields too large"),
]


def test_endless_requests_are_refused_and_cost_no_memory(helper):
    port = helper.port
    for name, opening, filler, status, body in ENDLESS:
        if b"%d" in opening:
            opening = opening % port
        reply, result, sent = flood(port, opening, filler)
        assert reply.startswith(status), (name, reply[:200])
        assert reply.endswith(b"\r\n\r\n" + body), (name, reply[:300])
        assert b"connection: close" in reply.lower(), name
        # The helper hung up long before the client ran out of bytes to send.
        assert result.startswith("cut off") and sent < 32 * 1024 * 1024, (name, result, sent)
    assert status_kib(helper.pid, "VmHWM") < RSS_BOUND_KIB
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    assert read_response(s).startswith(b"HTTP/1.1 200 ")
    s.close()


# --- deadlines that traffic cannot move --------------------------------------

def drip(port, opening: bytes, drip_bytes: bytes, interval=1.0, limit=90.0):
    """Sends `opening` at once, then `drip_bytes` one byte per interval; returns
    the seconds from the first byte of the drip's request to the server's
    close, and what came back."""
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    try:
        received = b""
        if opening:
            s.sendall(opening)
        started = time.monotonic()
        i = 0
        while time.monotonic() - started < limit:
            if i < len(drip_bytes):
                try:
                    s.sendall(drip_bytes[i:i + 1])
                except OSError:
                    return time.monotonic() - started, received
                i += 1
            ready, _, _ = select.select([s], [], [], interval)
            if ready:
                try:
                    chunk = s.recv(65536)
                except OSError:
                    return time.monotonic() - started, received
                if not chunk:
                    return time.monotonic() - started, received
                received += chunk
        return None, received
    finally:
        s.close()


def unread_responses(port, request: bytes, limit=120.0):
    """Sends pipelined requests as fast as they are taken and reads nothing, so
    that an answer cannot be written. Returns the seconds from the first
    request, and from the moment the helper stopped taking requests, to its
    close (None when it never closed)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    batch = request * 256
    try:
        started = time.monotonic()
        stalled = None  # since when nothing more was taken
        while time.monotonic() - started < limit:
            try:
                s.send(batch)
                stalled = None
                continue
            except BlockingIOError:
                stalled = stalled or time.monotonic()
            except OSError:
                break
            if s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] in (TCP_CLOSE_WAIT, TCP_CLOSE):
                break
            time.sleep(0.2)
        else:
            return None, None
        now = time.monotonic()
        return now - started, now - (stalled or now)
    finally:
        s.close()


TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


def test_slow_clients_are_cut_at_their_deadline(helper):
    port = helper.port
    host = b"Host: 127.0.0.1:%d\r\n" % port
    ping = b"GET /ping HTTP/1.1\r\n" + host + b"\r\n"
    endless_field = b"X-Drip: " + b"a" * 200
    # (name, sent at once, dripped, deadline in seconds from the first dripped byte, lowest plausible)
    cases = [
        ("request head", b"", b"GET /ping HTTP/1.1\r\n" + endless_field, 10),
        # bytes that could still begin the HTTP/2 preface are read one at a time
        ("head like the preface", b"", b"PRI * HTTP/1.1\r\n" + endless_field, 10),
        ("second head", ping, b"GET /ping HTTP/1.1\r\n" + endless_field, 10),
        ("start body", b"POST /start HTTP/1.1\r\n" + host + b"Content-Length: 1000\r\n\r\n", b"{" + b" " * 200, 30),
        ("silence after a response", ping, b"", 60),
    ]
    results = {}

    def run(name, opening, dripped):
        results[name] = drip(port, opening, dripped)

    def never_read():
        results["unread responses"] = unread_responses(port, ping)

    threads = [threading.Thread(target=run, args=c[:3]) for c in cases] + [threading.Thread(target=never_read)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Each response must be written within 30 s of its start: the first that
    # cannot be started after the first request and before the helper stopped
    # taking more.
    since_first, since_stalled = results["unread responses"]
    assert since_first is not None, "unread responses: never closed"
    assert since_first >= 29.5 and since_stalled <= 35, (since_first, since_stalled)
    for name, opening, _, deadline in cases:
        elapsed, received = results[name]
        assert elapsed is not None, f"{name}: never closed"
        # The clock starts with the first byte the helper sees; a loaded
        # machine may close a little late, never early.
        assert deadline - 0.5 <= elapsed <= deadline + 5, (name, elapsed)
        if opening == ping:
            assert received.startswith(b"HTTP/1.1 200 "), name
    assert helper.sm.proc.poll() is None


def test_a_pipelining_client_does_not_hold_up_others(helper):
    """Pipelined requests are parsed and answered without waiting on the
    socket, so a client that sends them without pause could keep an event loop
    to itself for a whole read buffer at a time; each must wait its turn."""
    port = helper.port
    pipelined = b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" * 2000
    until = time.monotonic() + 4
    answered = [0, 0]

    def pipeline(i):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)

        def drain():
            try:
                while chunk := s.recv(1 << 20):
                    answered[i] += len(chunk)
            except OSError:
                pass

        reader = threading.Thread(target=drain)
        reader.start()
        try:
            while time.monotonic() < until:
                s.sendall(pipelined)
        finally:
            s.shutdown(socket.SHUT_WR)
            reader.join(timeout=30)
            s.close()

    # Connections are dealt to the event loops in turn: two pipelining clients
    # and then two probes put a probe beside each.
    flooders = [threading.Thread(target=pipeline, args=(i,)) for i in range(2)]
    for t in flooders:
        t.start()
    time.sleep(0.5)
    probes = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(2)]
    ping = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
    waits = []
    while time.monotonic() < until - 0.5:
        for p in probes:
            started = time.perf_counter()
            p.sendall(ping)
            assert read_response(p).startswith(b"HTTP/1.1 200 ")
            waits.append(time.perf_counter() - started)
    for p in probes:
        p.close()
    for t in flooders:
        t.join()
    assert all(answered), answered
    waits.sort()
    # Measured: 0.06-0.4 ms with each pipelined request waiting its turn, 3.4-4.2 ms
    # without (two busy loops on the machine or not).
    assert waits[len(waits) // 2] < 0.0015, f"median {waits[len(waits) // 2] * 1e3:.2f} ms over {len(waits)} pings"
