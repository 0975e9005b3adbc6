"""One budget for the start bodies the helper holds, those waiting for a
hashing thread included: a flood of large bodies over h2c and HTTP/1, while
every hashing thread is busy, costs at most the budget, the bodies beyond it
are refused in a way that says "retry", and the memory goes back once the
clients are gone."""
import contextlib
import json
import os
import select
import socket
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events

from conftest import SANITIZED
from shared.procfs import stat_fields, status_kib
from shared.wire import http1_start

MIB = 1024 * 1024
BODY = MIB - 1  # the largest start body, so 1 MiB per connection holds one
TOTAL_KIB = 16 * 1024
SLACK_KIB = 16 * 1024  # 200 connections' own buffers and the runtime's
RETURN_KIB = 4 * 1024  # what may stay of a burst once its clients are gone
BUSY_TEXT = b"Service unavailable: too many start requests are in progress; retry later"


def hashing_threads(pid):
    """The hashing threads of `pid` (they run at nice 10) and their CPU time
    in clock ticks."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            f = stat_fields(f"{pid}/task/{tid}")
            if int(f[16]) == 10:
                found[tid] = int(f[11]) + int(f[12])
    return found


def occupy_hashing_threads(h, tmp_path):
    """Starts of a huge (sparse) file from clients that stay, as many as the
    pool can have hashing threads, so that every later start queues behind
    them; back once each hashing thread is seen at work."""
    big = tmp_path / "huge"
    with open(big, "wb") as f:
        f.truncate(256 * 1024 * MIB)
    big.chmod(0o644)
    body = json.dumps({"path": str(big), "arg": ""}).encode()
    before = hashing_threads(h.pid)
    socks = []
    for _ in range(4):
        s = socket.create_connection(("127.0.0.1", h.port), timeout=30)
        s.sendall(http1_start(h.port, body))
        socks.append(s)
    half_a_second = os.sysconf("SC_CLK_TCK") // 2
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        now = hashing_threads(h.pid)
        if now and all(ticks - before.get(tid, 0) >= half_a_second for tid, ticks in now.items()):
            return socks, len(body) * len(socks)
        time.sleep(0.1)
    raise AssertionError("the hashing threads never got busy")


class RssPeak:
    """The helper's largest VmRSS while it runs, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, status_kib(self.pid))
            self._stop.wait(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return max(self.peak, status_kib(self.pid))


def h2_flood(port, streams):
    """One h2c connection with `streams` start streams, each sending the
    largest body, as its window allows, until it ends or is reset. Returns
    the socket (still open) and the reset codes by stream."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    left = {}
    for _ in range(streams):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                                (":authority", f"127.0.0.1:{port}"), ("content-type", "application/json")])
        left[sid] = BODY
    s.sendall(conn.data_to_send())
    resets = {}
    deadline = time.monotonic() + 60
    # At most one body fits: the others are reset, some after their last byte went.
    while (left or len(resets) < streams - 1) and time.monotonic() < deadline:
        for sid, n in list(left.items()):
            n = min(n, conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if n > 0:
                conn.send_data(sid, b" " * n, end_stream=(n == left[sid]))
                left[sid] -= n
                if left[sid] == 0:
                    del left[sid]
        s.sendall(conn.data_to_send())
        s.settimeout(0.05 if left else 0.5)
        with contextlib.suppress(socket.timeout):
            data = s.recv(65536)
            assert data, "the helper closed the connection"
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.StreamReset):
                    resets[e.stream_id] = e.error_code
                    left.pop(e.stream_id, None)
                elif isinstance(e, h2.events.ResponseReceived):
                    raise AssertionError(f"a start was answered while every hashing thread is busy: {e}")
            s.sendall(conn.data_to_send())
    assert not left, f"{len(left)} streams neither sent nor reset"
    return s, resets


def http1_flood_one(port, results, i):
    """One connection sending the largest body, its head first: what came
    back (nothing: the body was taken and waits for a hashing thread)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    results[i] = (s, b"")
    request = http1_start(port, b" " * BODY)
    head_end = request.index(b"\r\n\r\n") + 4
    s.sendall(request[:head_end])
    # A refusal comes before the body is read; a body taken gets no answer.
    readable, _, _ = select.select([s], [], [], 2)
    if not readable:
        with contextlib.suppress(OSError):
            s.sendall(request[head_end:])
        readable, _, _ = select.select([s], [], [], 3)
    got = b""
    if readable:
        s.settimeout(10)
        with contextlib.suppress(OSError):
            while chunk := s.recv(65536):
                got += chunk
            got += b"<closed>"
    results[i] = (s, got)


def test_a_flood_of_large_start_bodies_holds_at_most_the_budget(helper, tmp_path):
    busy, busy_bytes = occupy_hashing_threads(helper, tmp_path)
    idle = status_kib(helper.pid)
    rss = RssPeak(helper.pid)
    held = list(busy)
    try:
        # h2c: one body per connection is taken, the streams beyond it refused.
        for _ in range(4):
            s, resets = h2_flood(helper.port, 100)
            held.append(s)
            assert set(resets.values()) == {h2.errors.ErrorCodes.REFUSED_STREAM}, resets
            assert len(resets) == 99, f"{100 - len(resets)} bodies taken on one connection"

        # HTTP/1: what is left of the total is taken, the rest refused with 503.
        results = [None] * 200
        threads = [threading.Thread(target=http1_flood_one, args=(helper.port, results, i)) for i in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        held += [s for s, _ in results]
        answers = [got for _, got in results]
        refused = [a for a in answers if a]
        room = TOTAL_KIB * 1024 - busy_bytes - 4 * BODY
        assert len(answers) - len(refused) == room // BODY, f"{len(answers) - len(refused)} bodies taken"
        for answer in refused:
            head, _, body = answer.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            fields = dict(line.lower().split(b": ", 1) for line in lines[1:])
            assert lines[0] == b"HTTP/1.1 503 Service Unavailable", answer[:200]
            assert (fields[b"retry-after"], fields[b"connection"]) == (b"1", b"close"), fields
            assert body == BUSY_TEXT + b"<closed>", body
    finally:
        peak = rss.stop()
        for s in held:
            s.close()

    if SANITIZED:  # the refusals are checked there too; the memory is the runtime's
        return
    assert peak - idle < TOTAL_KIB + SLACK_KIB, f"grew by {(peak - idle) >> 10} MiB"
    # Everyone has gone: the queued bodies go with their clients, and the
    # memory they took goes back to the system.
    deadline = time.monotonic() + 30
    while status_kib(helper.pid) - idle >= RETURN_KIB and time.monotonic() < deadline:
        time.sleep(0.1)
    left = status_kib(helper.pid) - idle
    assert left < RETURN_KIB, f"{left >> 10} MiB of {(peak - idle) >> 10} MiB still resident"
