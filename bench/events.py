"""GET /events: latency from the core's write to a watcher's receipt, log
capture with watchers against capture without, and memory with watchers
after a million lines. A step of bench.py (`--only events`)."""
import selectors
import socket
import threading
import time

import harness as b
import speed

LATENCY_LINES = 2000
LATENCY_PAUSE_MS = 2


class Watchers:
    """`n` HTTP/1.1 event streams read by one thread through epoll. For each
    `stamp` line, the time its data was readable at each watcher."""

    def __init__(self, port, n):
        self.sel = selectors.DefaultSelector()
        self.latencies = []
        self.socks = []
        self.stop = False
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, bytearray())
            self.socks.append(s)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            ready = self.sel.select(timeout=0.1)
            now = time.monotonic_ns()  # readable by then: the receipt
            for key, _ in ready:
                try:
                    data = key.fileobj.recv(1 << 20)
                except BlockingIOError:
                    continue
                if not data:
                    self.sel.unregister(key.fileobj)
                    continue
                buf = key.data
                buf += data
                # Only whole lines; a stamp split over two reads waits for its end.
                cut = buf.rfind(b"\n")
                if cut < 0:
                    continue
                for line in bytes(buf[:cut]).split(b"\n"):
                    if line.startswith(b"data: stamp "):
                        self.latencies.append((now - int(line[12:])) / 1e9)
                del buf[:cut + 1]

    def close(self):
        self.stop = True
        self.thread.join()
        for s in self.socks:
            s.close()


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))] if xs else float("nan")


def bench_events(args, rows):
    core = b.BUILD / "bench-core-1m"
    for n in (1, 32):
        helper = b.Helper()
        try:
            watchers = Watchers(helper.port, n)
            time.sleep(0.3)
            c = b.Client(helper.port)
            b.checked(*c.call("POST", "/start", b.start_body(core, "stamped", f"{LATENCY_LINES}:{LATENCY_PAUSE_MS}")),
                      "start")
            c.close()
            deadline = time.monotonic() + 60
            while len(watchers.latencies) < LATENCY_LINES * n and time.monotonic() < deadline:
                time.sleep(0.05)
            watchers.close()
            lat = watchers.latencies
            b.log(f"events latency, {n} watchers: {len(lat)} receipts")
            b.absolute_check(rows, f"events: write to receipt p50, {n} watcher{'s' if n > 1 else ''}", "s",
                             [percentile(lat, 0.5)], 1e-3)
            b.absolute_check(rows, f"events: write to receipt p99, {n} watcher{'s' if n > 1 else ''}", "s",
                             [percentile(lat, 0.99)], 1e-3,
                             note=f"{len(lat)} of {LATENCY_LINES * n} receipts, a line every {LATENCY_PAUSE_MS} ms")
        finally:
            helper.close()

    # Capture with 32 watchers reading against capture without, alternating.
    n = args.lines
    helper = b.Helper()
    try:
        def capture(watching):
            watchers = Watchers(helper.port, 32) if watching else None
            try:
                c = b.Client(helper.port)
                b.checked(*c.call("POST", "/start", b.start_body(core, "lines", "100:direct")), "start")
                speed.wait_ring_has(helper.port, speed.expected_line(99), 30)
                t0 = time.perf_counter()
                b.checked(*c.call("POST", "/start", b.start_body(core, "lines", f"{n}:direct")), "start")
                c.close()
                t1, _ = speed.wait_ring_has(helper.port, speed.expected_line(n - 1), 300)
                return n / (t1 - t0)
            finally:
                if watchers:
                    watchers.close()

        o, r = b.alternate(args.runs, lambda: capture(True), lambda: capture(False))
        b.ratio_check(rows, "log capture with 32 event watchers, lines/s", "lps", o, r, 0.9, True,
                      "ref: the same helper without watchers")
    finally:
        helper.close()

    helper = b.Helper()
    try:
        watchers = Watchers(helper.port, 32)
        after = speed.capture_lines(helper, 1_000_000, "direct")
        watchers.close()
        b.absolute_check(rows, "RSS with 32 event watchers after a million lines", "KiB", [after["VmRSS"]], 8 * 1024)
    finally:
        helper.close()
