"""GET /events: latency from the core's write to a watcher's receipt, log
capture with watchers against capture without, and memory with watchers
after a million lines. A step of bench.py (`--only events`); `--only journal`:
capture with the journal sink on against capture without."""
import ctypes
import http.client
import os
import subprocess
import sys
import time

import harness as b
import speed

LATENCY_LINES = 2000
LATENCY_PAUSE_MS = 2


class Watchers:
    """`n` HTTP/1.1 event streams read by bench-watch (C++, epoll), so that the
    client's own cost stays out of what is measured. With `latency`, for each
    `stamp` line the time from its write to its receipt at each watcher."""

    def __init__(self, port, n, latency=False, binary=None):
        self.latencies = []
        self.proc = subprocess.Popen([str(binary or b.BUILD / "bench-watch"), str(port), str(n),
                                      "latency" if latency else "drain"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("bench-watch: the streams did not open")

    def close(self):
        out, _ = self.proc.communicate(input="", timeout=60)
        self.latencies = [int(x) / 1e9 for x in out.split()]


def capture_rate(helper, build, lines, watching):
    """Lines per second that `helper` captures from a core in `build` writing
    `lines` lines a write each, while `watching` event streams read them."""
    core = build / "bench-core-1m"
    watchers = Watchers(helper.port, watching, binary=build / "bench-watch") if watching else None
    try:
        c = b.Client(helper.port)
        b.checked(*c.call("POST", "/start", b.start_body(core, "lines", "100:direct")), "start")
        speed.wait_ring_has(helper.port, speed.expected_line(99), 30)
        t0 = time.perf_counter()
        b.checked(*c.call("POST", "/start", b.start_body(core, "lines", f"{lines}:direct")), "start")
        c.close()
        t1, _ = speed.wait_ring_has(helper.port, speed.expected_line(lines - 1), 300)
        return lines / (t1 - t0)
    finally:
        if watchers:
            watchers.close()


def wait_core_exit(port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            c.request("GET", "/ping")
            if c.getresponse().getheader("core-exit-code") is not None:
                return
        finally:
            c.close()
        time.sleep(0.1)
    raise TimeoutError("the core did not end")


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))] if xs else float("nan")


def bench_events(args, rows):
    core = b.BUILD / "bench-core-1m"
    for n in (1, 32):
        helper = b.Helper()
        try:
            watchers = Watchers(helper.port, n, latency=True)
            c = b.Client(helper.port)
            b.checked(*c.call("POST", "/start", b.start_body(core, "stamped", f"{LATENCY_LINES}:{LATENCY_PAUSE_MS}")),
                      "start")
            c.close()
            # The core's end, then time for its last line to reach every watcher.
            wait_core_exit(helper.port, 60)
            time.sleep(0.5)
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
    helper = b.Helper()
    try:
        o, r = b.alternate(args.runs, lambda: capture_rate(helper, b.BUILD, args.lines, 32),
                           lambda: capture_rate(helper, b.BUILD, args.lines, 0))
        b.ratio_check(rows, "log capture with 32 event watchers, lines/s", "lps", o, r, 0.9, True,
                      "ref: the same helper without watchers")
    finally:
        helper.close()

    helper = b.Helper()
    try:
        watchers = Watchers(helper.port, 32)
        after = speed.capture_lines(helper, 1_000_000, "direct")
        after_pss = b.pss_kib(helper.pid)
        watchers.close()
        # Shared library pages count once among the processes that map them.
        b.absolute_check(rows, "PSS with 32 event watchers after a million lines", "KiB", [after_pss["Pss"]],
                         8 * 1024, note=f"private {after_pss['Private'] / 1024:.2f} MiB, "
                                        f"RSS {after['VmRSS'] / 1024:.2f} MiB")
    finally:
        helper.close()


# journald's part: read each entry and throw it away, as fast as Python can.
# Told how many it read when stdin closes, so the row shows the sink was on.
JOURNAL_DRAIN = """
import os, socket, sys, threading
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/run/systemd/journal/socket")
n = 0
def count():
    global n
    while True:
        s.recv(1 << 20)
        n += 1
threading.Thread(target=count, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
print(n, flush=True)
os._exit(0)
"""


def bench_journal(args, rows):
    """Capture by a helper whose journal sink is on (a journal socket existed at
    its start) against one without, alternating, in the same run. The socket is
    the bench's own, in a mount namespace: the host's /run stays as it is."""
    libc = ctypes.CDLL(None, use_errno=True)
    without = b.Helper()
    drain = None
    with_sink = None
    mounted = False
    try:
        if libc.unshare(0x00020000) != 0 or libc.mount(b"none", b"/", None, 0x4000 | (1 << 18), None) != 0:
            raise OSError(ctypes.get_errno(), "unshare/mount: " + os.strerror(ctypes.get_errno()))
        os.makedirs("/run/systemd", exist_ok=True)
        if libc.mount(b"tmpfs", b"/run/systemd", b"tmpfs", 0, b"mode=0755") != 0:
            raise OSError(ctypes.get_errno(), "mount tmpfs: " + os.strerror(ctypes.get_errno()))
        mounted = True
        os.mkdir("/run/systemd/journal")
        drain = subprocess.Popen([sys.executable, "-c", JOURNAL_DRAIN], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        if drain.stdout.readline().strip() != "ready":
            raise RuntimeError("the journal socket's reader did not start")
        with_sink = b.Helper()
        o, r = b.alternate(args.runs, lambda: capture_rate(with_sink, b.BUILD, args.lines, 0),
                           lambda: capture_rate(without, b.BUILD, args.lines, 0))
        with_sink.close()
        with_sink = None
        received = int(drain.communicate(input="", timeout=60)[0].split()[-1])
        drain = None
        b.ratio_check(rows, "log capture with the journal sink on, lines/s", "lps", o, r, 0.9, True,
                      f"ref: a helper without a journal socket, the same run; {received} journal entries "
                      f"of {args.runs * (args.lines + 100)} lines")
    finally:
        if with_sink:
            with_sink.close()
        without.close()
        if drain:
            drain.kill()
            drain.wait()
        if mounted:
            libc.umount2(b"/run/systemd", 2)  # MNT_DETACH
