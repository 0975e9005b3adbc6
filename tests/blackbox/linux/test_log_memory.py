"""The memory that log replies in flight may hold: clients that ask for a
full ring of long lines and never read must not grow the helper beyond the
ring's own content and a fixed budget, while the core keeps writing."""
import contextlib
import resource
import socket
import time

import httpx

from core_support import Client, TEST_HELPER
from shared.procfs import status_kib
from shared.wire import h2_client, h2_request

LINE = 128 * 1024
BUDGET = 64 * 1024 * 1024
CONNECTIONS = 1000  # half HTTP/1, half h2c
BUSY_TEXT = b"Service unavailable: too many log replies are still being sent; retry later"


def never_reading(port, request):
    s = socket.socket()
    # A small receive window keeps what the kernel buffers for each of them
    # small too; the helper's side is what is measured.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    return s


def test_never_reading_log_clients_stay_within_the_budget(start_helper):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * CONNECTIONS)), hard))
    h = start_helper(TEST_HELPER)
    client = Client(h)
    try:
        check_the_budget(h, client)
    finally:
        # The core outlives the helper by design: end it here, or it writes on for an hour.
        with contextlib.suppress(httpx.HTTPError):
            httpx.post(h.url("/stop"), timeout=30)


def check_the_budget(h, client):
    # A full ring of 128 KiB lines, then one more every 50 ms: most requests
    # find a ring that changed since the previous one.
    assert client.start(f"wide 100 {LINE};wide 100000 {LINE} 50") == ""
    ring = client.wait_logs(lambda text: text.count("wide ") >= 100, timeout=30)
    ring_bytes = len(ring.encode())
    assert ring_bytes > 100 * LINE

    http1 = f"GET /logs HTTP/1.1\r\nHost: 127.0.0.1:{h.port}\r\n\r\n".encode()
    h2c = h2_client(h.port, "GET", "/logs").data_to_send()
    socks, peak = [], 0
    try:
        for i in range(CONNECTIONS):
            socks.append(never_reading(h.port, http1 if i % 2 == 0 else h2c))
            if i % 50 == 0:
                peak = max(peak, status_kib(h.pid, "VmRSS"))
        # Every request has been taken in and answered as far as the peers let it.
        settle = time.monotonic() + 5
        while time.monotonic() < settle:
            peak = max(peak, status_kib(h.pid, "VmRSS"))
            time.sleep(0.2)
        # A fresh client is still served: held replies block no loop. How fast
        # is the bench's to say; a wall-clock bound here failed once on a
        # machine that three test runs shared.
        assert len(h2_request(h.port, "GET", "/ping", timeout=30)[2]) == 64
        hwm = status_kib(h.pid, "VmHWM") * 1024
        assert hwm < ring_bytes + BUDGET, f"peak RSS {hwm >> 20} MiB, ring {ring_bytes >> 20} MiB"

        # Now look at what the HTTP/1 clients were told: the budget admitted
        # some full bodies and refused the rest.
        statuses, refusal = {}, None
        for s in socks[::2]:
            s.settimeout(5)
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(64)
                if not chunk:
                    break
                head += chunk
            code = head.split(b" ")[1] if head.startswith(b"HTTP/1.1 ") else head
            statuses[code] = statuses.get(code, 0) + 1
            if code == b"503" and refusal is None:
                while not head.endswith(BUSY_TEXT) and (chunk := s.recv(4096)):
                    head += chunk
                refusal = head
        assert set(statuses) == {b"200", b"503"}, statuses
        fields, _, body = refusal.partition(b"\r\n\r\n")
        fields = dict(line.lower().split(b": ", 1) for line in fields.split(b"\r\n")[1:])
        assert (fields[b"content-type"], fields[b"retry-after"], body) == (b"text/plain; charset=utf-8", b"5",
                                                                         BUSY_TEXT)
    finally:
        for s in socks:
            s.close()

    # Once they are gone the budget is free again: the whole ring is served.
    for _ in range(100):
        r = httpx.get(h.url("/logs"), timeout=10)
        if r.status_code == 200:
            break
        assert r.status_code == 503 and r.headers["retry-after"] == "5"
        time.sleep(0.2)
    assert r.status_code == 200 and r.text.count("wide ") == 100
    rss = status_kib(h.pid, "VmRSS") * 1024
    assert rss < ring_bytes + BUDGET
    # The bodies' pages went back to the system with them (38 MiB here, with a
    # 12 MiB ring); kept in the allocator's arenas, 63 to 77 MiB stayed resident.
    assert rss < ring_bytes + BUDGET // 2, f"RSS {rss >> 20} MiB after the replies, ring {ring_bytes >> 20} MiB"
