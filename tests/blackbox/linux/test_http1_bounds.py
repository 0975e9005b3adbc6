"""What an HTTP/1 client can make the helper hold: bytes of a request that the
parser's own limits do not cover, and time, whatever the client sends."""
import contextlib
import multiprocessing
import os
import select
import socket
import struct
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


def pipeline_flood(port, request, connected, stop, answered):
    """One client that sends pipelined requests without pause until `stop`
    and reads every answer; `answered` gets the bytes that came back. Runs in
    a process of its own, so that it takes nothing from the measuring one."""
    s = socket.socket()
    # Deep buffers both ways: the helper finds requests waiting and room for
    # its answers even while this process waits for a CPU.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    connected.set()
    got = [0]

    def drain():
        try:
            while chunk := s.recv(1 << 20):
                got[0] += len(chunk)
        except OSError:
            pass

    reader = threading.Thread(target=drain)
    reader.start()
    batch = request * 2000
    try:
        while not stop.is_set():
            s.sendall(batch)
    finally:
        s.shutdown(socket.SHUT_WR)
        reader.join(timeout=30)
        s.close()
        answered.value = got[0]


def thread_cpu_ns(pid) -> dict:
    """Time on a CPU so far, per thread of the process."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                times[tid] = int(f.read().split()[0])
    return times


SO_TIMESTAMPNS = 35  # Linux; the same number tags the timestamp's control message


def answer_arrival_ns(sock) -> int:
    """Reads one short response; the wall-clock time at which its last bytes
    reached the socket, as the kernel stamped them."""
    data, stamp = b"", None
    while not (b"\r\n\r\n" in data and len(data.partition(b"\r\n\r\n")[2]) >= 64):
        chunk, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(16))
        assert chunk, data
        data += chunk
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", payload[:16])
                stamp = seconds * 1_000_000_000 + nanoseconds
    assert data.startswith(b"HTTP/1.1 200 ") and stamp is not None, data
    return stamp


def test_a_pipelining_client_does_not_hold_up_others(helper):
    """Pipelined requests are parsed and answered without waiting on the
    socket, so a client that sends them without pause could keep an event loop
    to itself for a whole read at a time; each must wait its turn.

    What a ping waits for is counted in work, not time: the CPU time that the
    pipelining client's event loop spends between the ping's sending and its
    answer, in units of what one pipelined request costs it (both measured
    here). A loaded machine stretches the wall time of both alike, not the
    work done in between. A ping whose answer this process took in late (the
    loop worked on meanwhile) is not counted."""
    port = helper.port
    request = b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        answer_bytes = len(read_response(s))
    loops = os.cpu_count()
    mp = multiprocessing.get_context("fork")
    connected, stop, answered = mp.Event(), mp.Event(), mp.Value("q", 0)
    cpu_before = thread_cpu_ns(helper.pid)
    flooder = mp.Process(target=pipeline_flood, args=(port, request, connected, stop, answered))
    flooder.start()
    spent, pings = [], 0
    try:
        assert connected.wait(30)
        # Connections are dealt to the event loops in turn: after one on each
        # of the others, the probe is the flooder's neighbour.
        others = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(loops - 1)]
        probe = socket.create_connection(("127.0.0.1", port), timeout=30)
        probe.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        time.sleep(0.3)
        busy = thread_cpu_ns(helper.pid)
        time.sleep(0.3)
        now = thread_cpu_ns(helper.pid)
        loop = max(now, key=lambda tid: now[tid] - busy.get(tid, 0))
        stat = os.open(f"/proc/{helper.pid}/task/{loop}/schedstat", os.O_RDONLY)

        def loop_cpu():
            return int(os.pread(stat, 256, 0).split()[0])

        ping = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
        until = time.monotonic() + 30
        while len(spent) < 200 and time.monotonic() < until:
            before = loop_cpu()
            probe.sendall(ping)
            arrived = answer_arrival_ns(probe)
            taken_in, after = time.time_ns(), loop_cpu()
            pings += 1
            if taken_in - arrived < 50_000:
                spent.append(after - before)
        os.close(stat)
        for c in [*others, probe]:
            c.close()
    finally:
        stop.set()
        flooder.join(60)
    assert flooder.exitcode == 0
    cpu_after = thread_cpu_ns(helper.pid)
    requests = answered.value // answer_bytes
    assert requests > 1000, f"the pipelining client got {answered.value} bytes"
    assert len(spent) >= 30, f"only {len(spent)} of {pings} answers were taken in at once"
    per_request = (cpu_after[loop] - cpu_before.get(loop, 0)) / requests
    spent.sort()
    in_requests = spent[len(spent) // 2] / per_request
    # Measured under a load average of 22-26: 2.4-3.3 requests' work when each
    # pipelined request waits its turn, 21-121 when a read's worth of them
    # runs without a break.
    assert in_requests < 10, (f"the median ping waited for {in_requests:.1f} pipelined requests' work "
                              f"({spent[len(spent) // 2] / 1e3:.0f} us at {per_request / 1e3:.1f} us each) "
                              f"over {len(spent)} of {pings} pings")
