#!/usr/bin/python3
"""Benchmarks of the helper against references measured in the same run, and
the load and fault runs. Started by bench/run inside a private network
namespace; expects the release build in build/bench."""
import argparse
import concurrent.futures
import http.client
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
BUILD = REPO / "build" / "bench"
sys.path.insert(0, str(REPO / "scripts"))
sys.path.insert(0, str(REPO / "tests" / "blackbox"))  # the black-box suites' shared package
from devsm import ServiceManager  # noqa: E402
from shared import wire  # noqa: E402
from shared.procfs import children_of, status_fields  # noqa: E402

import events  # noqa: E402 (GET /events)

NGINX_PORT, NGINX_H2_PORT = 8080, 8081
LINE_BYTES = 80
MiB = 1024 * 1024

# ------------------------------------------------------------------ processes


def rss_kib(pid):
    """VmRSS, RssAnon, RssFile and RssShmem of one process in KiB, and its threads."""
    return status_fields(pid, "VmRSS", "RssAnon", "RssFile", "RssShmem", "Threads")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Helper:
    """The helper under the development service manager."""

    def __init__(self, binary="mirondel-helper-bench-1m"):
        self._err = tempfile.TemporaryFile()
        self.sm = ServiceManager([str(BUILD / binary)], stderr=self._err)
        deadline = time.monotonic() + 10
        # Not always the first port: a previous helper's connections may
        # still be in TIME_WAIT on it.
        while not (m := re.search(rb"helper: listening on 127\.0\.0\.1:(\d+)\n", self.stderr())):
            if time.monotonic() > deadline or self.sm.proc.poll() is not None:
                raise RuntimeError(f"helper did not listen: {self.stderr()!r}")
            time.sleep(0.01)
        self.pid = self.sm.proc.pid
        self.port = int(m.group(1))

    def stderr(self):
        self._err.seek(0)
        return self._err.read()

    def alive(self):
        return self.sm.proc.poll() is None

    def close(self):
        for pid in children_of(self.pid, with_zombies=True):  # a core outlives the helper; not here
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.sm.stop()
        try:
            self.sm.wait(15)
        except subprocess.TimeoutExpired:
            pass
        self.sm.close()


class Nginx:
    """nginx with 2 workers serving the same 64-byte body, HTTP/1.1 and h2c."""

    def __init__(self, body):
        self.dir = tempfile.mkdtemp(prefix="bench-nginx-")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 2;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  keepalive_requests 100000000;
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    listen 127.0.0.1:{NGINX_H2_PORT} http2;
    location /ping {{
      default_type "text/plain; charset=utf-8";
      return 200 "{body}";
    }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir], stderr=subprocess.DEVNULL)
        wait_port(NGINX_PORT)
        wait_port(NGINX_H2_PORT)
        self.port = NGINX_PORT
        self.h2_port = NGINX_H2_PORT
        self.pid = self.proc.pid

    def rss_kib(self):
        return sum(rss_kib(p)["VmRSS"] for p in [self.pid] + children_of(self.pid, with_zombies=True))

    def close(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


# ------------------------------------------------------------------ clients


def request(port, method, path, body=None, headers=None, timeout=60):
    """One request on a new connection; returns (status, body bytes)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


class Client:
    """A keep-alive HTTP/1.1 connection, for timing single requests."""

    def __init__(self, port, timeout=120):
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.c.connect()
        self.c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def call(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.c.request(method, path, body=body, headers=headers)
        r = self.c.getresponse()
        return r.status, r.read()

    def timed(self, method, path, body=None):
        t0 = time.perf_counter()
        status, data = self.call(method, path, body)
        return time.perf_counter() - t0, status, data

    def close(self):
        self.c.close()


def start_body(path, arg, extra=None):
    import json
    doc = {"path": str(path), "arg": arg}
    if extra:
        doc["ipc_auth"] = extra
    return json.dumps(doc)


_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}


def _duration(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * _UNITS[m.group(2)]


def wrk(url, threads, conns, seconds, latency=False, script=None):
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s"]
    if latency:
        cmd.append("--latency")
    cmd.append(url)
    return parse_wrk(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout, latency)


def parse_wrk(out, latency):
    res = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock_err = re.search(r"Socket errors: (.*)", out)
    if errors or sock_err:
        res["errors"] = (errors.group(0) if errors else "") + (sock_err.group(0) if sock_err else "")
    if latency:
        for pct in ("50", "99"):
            res[f"p{pct}"] = _duration(re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M).group(1))
    return res


def h2load(url, seconds=None, requests=None, conns=50, threads=2, streams=10, h1=False):
    cmd = ["h2load", f"-c{conns}", f"-t{threads}", f"-m{streams}"]
    cmd += [f"-D{seconds}"] if seconds else [f"-n{requests}"]
    if h1:
        cmd.append("--h1")
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    ok = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed", out)
    res = {"rps": float(m.group(1)), "succeeded": int(ok.group(1)), "failed": int(ok.group(2))}
    return res


# ------------------------------------------------------------------ statistics


class Row:
    def __init__(self, name, unit, ours, ref, better, target=None, holds=None, note=""):
        self.name, self.unit, self.ours, self.ref = name, unit, ours, ref
        self.better, self.target, self.holds, self.note = better, target, holds, note


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def spread(xs):
    if len(xs) < 2:
        return ""
    m = med(xs)
    return f"±{(max(xs) - min(xs)) / 2 / m * 100:.0f}%" if m else ""


def fmt(x, unit):
    if x != x:  # nan
        return "—"
    if unit == "s":
        return f"{x * 1e3:.2f} ms" if x >= 1e-3 else f"{x * 1e6:.0f} µs"
    if unit == "rps":
        return f"{x / 1000:.1f}k/s"
    if unit == "lps":
        return f"{x / 1e6:.2f}M lines/s"
    if unit == "KiB":
        return f"{x / 1024:.2f} MiB"
    return f"{x:g} {unit}"


def ratio_check(rows_out, name, unit, ours, ref, limit, higher_is_better, note=""):
    """A row whose target is a ratio to the reference, from paired runs."""
    ratios = [o / r for o, r in zip(ours, ref) if r]
    rm = med(ratios)
    holds = rm >= limit if higher_is_better else rm <= limit
    target = f"{'≥' if higher_is_better else '≤'} {limit:g}×"
    rows_out.append(Row(name, unit, ours, ref, ratios, target, holds, note))


def absolute_check(rows_out, name, unit, ours, limit, below=True, note="", ref=None):
    m = med(ours)
    holds = m < limit if below else m >= limit
    target = f"{'<' if below else '≥'} {fmt(limit, unit)}"
    rows_out.append(Row(name, unit, ours, ref or [], [], target, holds, note))


def print_table(rows, out=sys.stdout):
    head = ["benchmark", "ours (median, spread)", "reference", "ratio (median, spread)", "target", "holds"]
    lines = []
    for r in rows:
        ours = f"{fmt(med(r.ours), r.unit)} {spread(r.ours)}".strip()
        ref = f"{fmt(med(r.ref), r.unit)} {spread(r.ref)}".strip() if r.ref else "—"
        ratio = f"{med(r.better):.2f} {spread(r.better)}".strip() if r.better else "—"
        holds = "—" if r.holds is None else ("yes" if r.holds else "**no**")
        name = r.name + (f" ({r.note})" if r.note else "")
        lines.append([name, ours, ref, ratio, r.target or "—", holds])
    print("| " + " | ".join(head) + " |", file=out)
    print("|" + "|".join("---" for _ in head) + "|", file=out)
    for line in lines:
        print("| " + " | ".join(line) + " |", file=out)
    out.flush()


def log(*a):
    print("bench:", *a, file=sys.stderr, flush=True)


def alternate(runs, ours_fn, ref_fn):
    """Runs ours and the reference alternately, each pair in swapped order."""
    ours, ref = [], []
    for i in range(runs):
        pair = [(ours, ours_fn), (ref, ref_fn)]
        if i % 2:
            pair.reverse()
        for out, fn in pair:
            out.append(fn())
    return ours, ref


# ------------------------------------------------------------------ the benchmarks


def route_available(port, method, path):
    """False while a route is still the placeholder that refuses everything."""
    try:
        status, _ = request(port, method, path, body=b"{}" if method == "POST" else None,
                            headers={"Content-Type": "application/json"} if method == "POST" else None)
    except OSError:
        return False
    return status != 405


def bench_ping(args, rows):
    helper = Helper()
    digest = request(helper.port, "GET", "/ping")[1].decode()
    nginx = Nginx(digest)
    try:
        hu = f"http://127.0.0.1:{helper.port}/ping"
        nu = f"http://127.0.0.1:{nginx.port}/ping"
        nu2 = f"http://127.0.0.1:{nginx.h2_port}/ping"
        d = args.seconds
        for u in (hu, nu):  # warm up
            wrk(u, 2, 50, 1)
        log("ping: HTTP/1.1, 2 threads, 50 connections")
        o, r = alternate(args.runs, lambda: wrk(hu, 2, 50, d), lambda: wrk(nu, 2, 50, d))
        note = "; ".join(x["errors"] for x in o + r if "errors" in x)
        ratio_check(rows, "ping HTTP/1.1 50 conns, throughput", "rps", [x["rps"] for x in o],
                    [x["rps"] for x in r], 0.9, True, note)
        log("ping: HTTP/1.1, one connection")
        o, r = alternate(args.runs, lambda: wrk(hu, 1, 1, d, latency=True), lambda: wrk(nu, 1, 1, d, latency=True))
        ratio_check(rows, "ping HTTP/1.1 1 conn, throughput", "rps", [x["rps"] for x in o], [x["rps"] for x in r],
                    0.9, True)
        ratio_check(rows, "ping HTTP/1.1 1 conn, p50", "s", [x["p50"] for x in o], [x["p50"] for x in r], 1.2, False)
        ratio_check(rows, "ping HTTP/1.1 1 conn, p99", "s", [x["p99"] for x in o], [x["p99"] for x in r], 1.5, False)
        log("ping: h2c, 2 threads, 50 connections, 10 streams each")
        o, r = alternate(args.runs, lambda: h2load(hu, seconds=d), lambda: h2load(nu2, seconds=d))
        fails = sum(x["failed"] for x in o)
        ratio_check(rows, "ping h2c 50 conns ×10 streams, throughput", "rps", [x["rps"] for x in o],
                    [x["rps"] for x in r], 0.9, True, f"{fails} failed" if fails else "")
    finally:
        nginx.close()
        helper.close()


def wait_ring_has(port, last_line, timeout):
    """Polls GET /logs until the ring's newest entry is `last_line`."""
    c = Client(port)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            _, body = c.call("GET", "/logs")
            if body.endswith(last_line):
                return time.perf_counter(), body
            time.sleep(0.002)
    finally:
        c.close()
    raise TimeoutError("the last line never reached the ring")


def expected_line(i):
    head = f"line {i:010d} ".encode()
    return head + bytes(ord("a") + (k + i) % 26 for k in range(len(head), LINE_BYTES - 1)) + b"\n"


def bench_memory(args, rows, supervisor):
    helper = Helper()
    try:
        time.sleep(1.0)
        idle = rss_kib(helper.pid)
        log(f"memory idle: {idle}")
        if supervisor:
            # The first launch brings in code pages once; that is not growth.
            c = Client(helper.port)
            checked(*c.call("POST", "/start", start_body(BUILD / "bench-core-1m", "idle")), "start")
            checked(*c.call("POST", "/stop"), "stop")
            c.close()
        h2load(f"http://127.0.0.1:{helper.port}/ping", requests=100_000, h1=True)
        time.sleep(0.5)
        after_requests = rss_kib(helper.pid)
        log(f"memory after 100,000 requests: {after_requests}")
        absolute_check(rows, "RSS idle", "KiB", [idle["VmRSS"]], 4 * 1024,
                       note=f"anon {idle['RssAnon'] / 1024:.1f} MiB, file {idle['RssFile'] / 1024:.1f} MiB")
        absolute_check(rows, "RSS after 100,000 requests", "KiB", [after_requests["VmRSS"]], 8 * 1024)
        if supervisor:
            n = 1_000_000
            after_lines = capture_lines(helper, n, "direct")
            log(f"memory after a million captured lines: {after_lines}")
            absolute_check(rows, "RSS after a million captured lines", "KiB", [after_lines["VmRSS"]], 8 * 1024)
            grew = after_lines["VmRSS"] - after_requests["VmRSS"]
            rows.append(Row("RSS growth, last two", "KiB", [grew], [], [], "≤ 0 (not growing)", grew <= 64,
                            "64 KiB tolerance"))
    finally:
        helper.close()


def h2_stream_ended(data, stream=1):
    """Whether `data` holds the frame that ends `stream` (DATA or HEADERS with END_STREAM)."""
    while len(data) >= 9:
        length, kind, flags = int.from_bytes(data[:3], "big"), data[3], data[4]
        sid = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
        if len(data) < 9 + length:
            return False
        if sid == stream and kind in (0, 1) and flags & 1:
            return True
        data = data[9 + length:]
    return False


def short_connection(port, request, h2):
    """One connection, one ping, closed: True when it was answered 200."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        # Reset on close: 200,000 client-side TIME-WAIT entries would exhaust the ephemeral ports.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
            if h2 and h2_stream_ended(data):
                return True
        return not h2 and data.startswith(b"HTTP/1.1 200 OK")


def bench_soak(args, rows):
    """Sequential short connections, as a client that connects per request: the helper must not grow."""
    helper = Helper()
    try:
        port = helper.port
        kinds = {
            "HTTP/1.1": (f"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode(),
                         False),
            "h2c": (wire.h2_client(port, "GET", "/ping").data_to_send(), True),
        }
        for name, (request, h2) in kinds.items():
            for _ in range(args.soak_warmup):
                assert short_connection(port, request, h2), f"{name}: warm-up connection not answered"
        time.sleep(0.5)
        base = rss_kib(helper.pid)["VmRSS"]
        log(f"soak: RSS after warm-up {base} KiB")
        for name, (request, h2) in kinds.items():
            failed = 0
            started = time.monotonic()
            for _ in range(args.soak):
                failed += not short_connection(port, request, h2)
            took = time.monotonic() - started
            time.sleep(0.5)
            now = rss_kib(helper.pid)["VmRSS"]
            grew = now - base
            log(f"soak: {name} {args.soak} connections in {took:.0f} s, {failed} unanswered, RSS {now} KiB")
            rows.append(Row(f"RSS growth over {args.soak:,} sequential {name} connections", "KiB", [grew], [], [],
                            "≤ 256 KiB", grew <= 256 and failed == 0,
                            f"after {args.soak_warmup:,} of each to warm up; {failed} unanswered; "
                            f"{args.soak / took / 1000:.1f}k connections/s"))
            base = now
    finally:
        helper.close()


def capture_lines(helper, n, writer):
    """Starts the core writing n lines; returns RSS once the last is in the ring."""
    c = Client(helper.port)
    status, body = c.call("POST", "/start", start_body(BUILD / "bench-core-1m", "lines", f"{n}:{writer}"))
    c.close()
    if status != 200 or body:
        raise RuntimeError(f"start failed: {status} {body!r}")
    wait_ring_has(helper.port, expected_line(n - 1), 120)
    time.sleep(0.3)
    return rss_kib(helper.pid)



def spawn_ref(core, *argv):
    return os.posix_spawn(str(core), [str(core), *argv], os.environ)


def kill_wait(pid):
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


def checked(status, body, what):
    if status != 200 or body:
        raise RuntimeError(f"{what}: {status} {body!r}")


def bench_start(args, rows):
    for size, binary, core, limit in (("1 MiB", "mirondel-helper-bench-1m", BUILD / "bench-core-1m", None),
                                      ("64 MiB", "mirondel-helper-bench-64m", BUILD / "bench-core-64m", 0.8)):
        log(f"start: {size} core")
        helper = Helper(binary)
        c = Client(helper.port)
        body = start_body(core, "idle")
        subprocess.run(["cat", str(core)], stdout=subprocess.DEVNULL, check=True)  # page cache

        def ours():
            times = []
            for _ in range(args.samples):
                checked(*c.call("POST", "/stop"), "stop")
                dt, status, reply = c.timed("POST", "/start", body)
                checked(status, reply, "start")
                times.append(dt)
            return med(times)

        def ref():
            times = []
            for _ in range(args.samples):
                t0 = time.perf_counter()
                subprocess.run(["openssl", "dgst", "-sha256", str(core)], stdout=subprocess.DEVNULL, check=True)
                pid = spawn_ref(core, "idle")
                times.append(time.perf_counter() - t0)
                kill_wait(pid)
            return med(times)

        try:
            ours(), ref()  # warm up
            o, r = alternate(args.runs, ours, ref)
            name = f"start, {size} core, request to reply"
            if limit:
                ratio_check(rows, name, "s", o, r, limit, False, "ref: openssl dgst + posix_spawn")
            else:
                absolute_check(rows, name, "s", o, 2e-3, ref=r, note="ref: openssl dgst + posix_spawn")
            checked(*c.call("POST", "/stop"), "stop")
        finally:
            c.close()
            helper.close()


def bench_stop(args, rows):
    log("stop")
    helper = Helper()
    c = Client(helper.port)
    core = BUILD / "bench-core-1m"
    body = start_body(core, "idle")

    def ours():
        times = []
        for _ in range(args.samples):
            checked(*c.call("POST", "/start", body), "start")
            time.sleep(0.02)
            dt, status, reply = c.timed("POST", "/stop")
            checked(status, reply, "stop")
            times.append(dt)
        return med(times)

    # What a stop cannot avoid: one request's round trip (a ping on the same
    # connection) and the kill and wait of the core.
    def ref():
        times = []
        for _ in range(args.samples):
            pid = spawn_ref(core, "idle")
            time.sleep(0.02)
            rtt, status, reply = c.timed("GET", "/ping")
            if status != 200:
                raise RuntimeError(f"ping: {status} {reply!r}")
            t0 = time.perf_counter()
            kill_wait(pid)
            times.append(rtt + time.perf_counter() - t0)
        return med(times)

    try:
        ours(), ref()
        o, r = alternate(args.runs, ours, ref)
        ratio_check(rows, "stop, request to reply", "s", o, r, 1.5, False, "ref: one ping round trip + kill + waitpid")
    finally:
        c.close()
        helper.close()


def ring_tail_ok(body, n):
    """The ring holds exactly the last 100 of n lines, joined as the logs route does."""
    want = b"\n".join(expected_line(i) for i in range(n - 100, n))
    return body == want


def bench_capture(args, rows):
    n = args.lines
    helper = Helper()
    core = BUILD / "bench-core-1m"
    try:
        for writer, limit in (("direct", 0.9), ("buffered", 0.6)):
            log(f"log capture: {n} lines, {writer} writer")
            tails = []

            def ours():
                c = Client(helper.port)
                # A different newest entry first, so that the last line of
                # the previous run does not count for this one.
                checked(*c.call("POST", "/start", start_body(core, "lines", "100:direct")), "start")
                wait_ring_has(helper.port, expected_line(99), 30)
                t0 = time.perf_counter()
                checked(*c.call("POST", "/start", start_body(core, "lines", f"{n}:{writer}")), "start")
                c.close()
                t1, body = wait_ring_has(helper.port, expected_line(n - 1), 300)
                tails.append(ring_tail_ok(body, n))
                return n / (t1 - t0)

            def ref():
                t0 = time.perf_counter()
                r, w = os.pipe()
                cat = subprocess.Popen(["cat"], stdin=r, stdout=subprocess.DEVNULL)
                os.close(r)
                core_proc = subprocess.Popen([str(core), "lines", f"{n}:{writer}"], stderr=w)
                os.close(w)
                core_proc.wait()
                cat.wait()
                return n / (time.perf_counter() - t0)

            o, r = alternate(args.runs, ours, ref)
            ratio_check(rows, f"log capture, {writer} writer, lines/s", "lps", o, r, limit, True,
                        "ref: cat > /dev/null; last 100 lines " + ("exact" if all(tails) else "WRONG"))
            if not all(tails):
                rows[-1].holds = False
    finally:
        helper.close()


def bench_logs(args, rows):
    log("logs: full ring of 100 lines of 80 bytes")
    helper = Helper()
    try:
        c = Client(helper.port)
        checked(*c.call("POST", "/start", start_body(BUILD / "bench-core-1m", "lines", "100:direct")), "start")
        c.close()
        wait_ring_has(helper.port, expected_line(99), 30)
        url = f"http://127.0.0.1:{helper.port}/logs"
        res = [wrk(url, 1, 1, args.seconds, latency=True) for _ in range(args.runs)]
        absolute_check(rows, "logs, full ring, p99", "s", [x["p99"] for x in res], 0.5e-3,
                       note=f"p50 {med([x['p50'] for x in res]) * 1e6:.0f} µs, "
                            f"{med([x['rps'] for x in res]) / 1000:.1f}k/s on one connection")
    finally:
        helper.close()


def bench_respond(args, rows):
    log("responsiveness: ping while 4 starts hash 512 MiB and a stop waits on a core")
    big = BUILD / "bench-512m.bin"
    if not big.exists() or big.stat().st_size != 512 * MiB:
        with open(big, "wb") as f:
            block = os.urandom(MiB)
            for _ in range(512):
                f.write(block)
    subprocess.run(["cat", str(big)], stdout=subprocess.DEVNULL, check=True)
    helper = Helper()
    core = BUILD / "bench-core-1m"
    results = []
    try:
        for _ in range(args.runs):
            stop_at = time.monotonic() + args.seconds + 1
            watch = PingWatch(helper.port, args.seconds)
            hashes = [0]

            def hasher():
                c = Client(helper.port)
                while time.monotonic() < stop_at:
                    status, body = c.call("POST", "/start", start_body(big, "idle"))
                    if status != 200 or not body:
                        raise RuntimeError(f"the 512 MiB file was not refused: {status} {body!r}")
                    hashes[0] += 1
                c.close()

            def stopper():
                c = Client(helper.port)
                while time.monotonic() < stop_at:
                    checked(*c.call("POST", "/start", start_body(core, "idle")), "start")
                    checked(*c.call("POST", "/stop"), "stop")
                c.close()

            with concurrent.futures.ThreadPoolExecutor(5) as pool:
                futures = [pool.submit(hasher) for _ in range(4)] + [pool.submit(stopper)]
                r = watch.result()
                for f in futures:
                    f.result()
            r["hashes"] = hashes[0]
            results.append(r)
        absolute_check(rows, "ping p99 under 4 hashing starts + a stop", "s", [x["p99"] for x in results], 5e-3,
                       note=f"max {max(x['max'] for x in results) * 1e3:.1f} ms, "
                            f"{sum(x['hashes'] for x in results)} hashes of 512 MiB")
    finally:
        helper.close()


# ------------------------------------------------------------------ load and fault runs


class Verdict:
    def __init__(self):
        self.items = []

    def check(self, run, what, ok, detail=""):
        self.items.append((run, what, ok, detail))
        log(f"{run}: {what}: {'ok' if ok else 'FAILED'} {detail}")

    def print(self, out=sys.stdout):
        print("\n| load / fault run | check | result | detail |\n|---|---|---|---|", file=out)
        for run, what, ok, detail in self.items:
            print(f"| {run} | {what} | {'ok' if ok else '**FAILED**'} | {detail} |", file=out)


class PingWatch:
    """GET /ping on a connection of its own (wrk, 1 connection) for a while,
    in another process so that the load generator does not disturb it."""

    def __init__(self, port, seconds):
        self.proc = subprocess.Popen(["wrk", "-t1", "-c1", f"-d{seconds}s", "--latency",
                                      f"http://127.0.0.1:{port}/ping"], stdout=subprocess.PIPE, text=True)

    def result(self):
        out, _ = self.proc.communicate()
        res = parse_wrk(out, latency=True)
        res["max"] = _duration(re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", out).group(1))
        return res

    def text(self):
        r = self.result()
        errors = f", {r['errors']}" if "errors" in r else ""
        return f"ping p99 {r['p99'] * 1e3:.2f} ms, max {r['max'] * 1e3:.2f} ms, {r['rps']:.0f}/s{errors}"


class RssSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self._halt = pid, 0, threading.Event()
        self.start()

    def run(self):
        while not self._halt.is_set():
            try:
                self.peak = max(self.peak, rss_kib(self.pid)["VmRSS"])
            except (FileNotFoundError, ProcessLookupError):
                return
            time.sleep(0.02)

    def stop(self):
        self._halt.set()
        self.join()
        return self.peak


def closed_by_peer(sock):
    sock.setblocking(False)
    try:
        return sock.recv(4096) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def load_idle_and_slow(args, v):
    run = "1,000 idle + 200 slow-header connections"
    helper = Helper()
    try:
        base = rss_kib(helper.pid)["VmRSS"]
        idle = [socket.create_connection(("127.0.0.1", helper.port)) for _ in range(1000)]
        slow = []
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", helper.port))
            s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            slow.append(s)
        opened = time.monotonic()
        r = PingWatch(helper.port, 3).result()
        v.check(run, "ping answers while they are held", "errors" not in r and r["rps"] > 0,
                f"p99 {r['p99'] * 1e3:.2f} ms, max {r['max'] * 1e3:.2f} ms")
        held = rss_kib(helper.pid)
        v.check(run, "memory bounded while held", held["VmRSS"] < base + 16 * 1024,
                f"RSS {base / 1024:.1f} → {held['VmRSS'] / 1024:.1f} MiB, {open_fds(helper.pid)} descriptors")
        # A byte every second: trickling must not extend the header deadline.
        deadline = opened + 15
        gone_set = set()
        while time.monotonic() < deadline and len(gone_set) < len(slow):
            for i, s in enumerate(slow):
                if i in gone_set:
                    continue
                if closed_by_peer(s):
                    gone_set.add(i)
                    continue
                try:
                    s.send(b"X")
                except OSError:
                    gone_set.add(i)
            time.sleep(1)
        gone = len(gone_set)
        v.check(run, "slow-header connections closed by the header timeout", gone == len(slow),
                f"{gone}/{len(slow)} closed after {time.monotonic() - opened:.0f} s")
        if args.quick:
            v.check(run, "idle connections closed by the idle timeout", True, "not waited for with --quick")
        else:
            deadline = opened + 75
            while time.monotonic() < deadline and not closed_by_peer(idle[-1]):
                time.sleep(1)
            gone = sum(closed_by_peer(s) for s in idle)
            v.check(run, "idle connections closed by the idle timeout", gone == len(idle),
                    f"{gone}/{len(idle)} closed after {time.monotonic() - opened:.0f} s")
        for s in idle + slow:
            s.close()
        time.sleep(0.5)
        v.check(run, "descriptors back to the start", open_fds(helper.pid) < 20,
                f"{open_fds(helper.pid)} open, RSS {rss_kib(helper.pid)['VmRSS'] / 1024:.1f} MiB")
    finally:
        helper.close()


def send_huge_body(port, chunked):
    """Streams up to 1 GiB of start body; returns (bytes sent before the reply, reply head)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    head = b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n" % port
    head += b"Transfer-Encoding: chunked\r\n\r\n" if chunked else b"Content-Length: 1073741824\r\n\r\n"
    s.sendall(head)
    chunk = b"[" + b" " * (64 * 1024 - 1)
    payload = (b"%x\r\n" % len(chunk)) + chunk + b"\r\n" if chunked else chunk
    sent = 0
    reply = b""
    s.setblocking(False)
    while sent < 1024 * MiB:
        try:
            reply += s.recv(65536)
            if reply:
                break
        except BlockingIOError:
            pass
        except OSError:
            break
        try:
            s.setblocking(True)
            s.settimeout(5)
            s.sendall(payload)
            sent += len(chunk)
        except OSError:
            break
        finally:
            s.setblocking(False)
    s.setblocking(True)
    s.settimeout(5)
    try:
        while b"\r\n\r\n" not in reply:
            b = s.recv(65536)
            if not b:
                break
            reply += b
    except OSError:
        pass
    s.close()
    return sent, reply.split(b"\r\n", 1)[0].decode(errors="replace")


def load_huge_body(args, v):
    run = "1 GiB start body"
    helper = Helper()
    try:
        for chunked in (False, True):
            sampler = RssSampler(helper.pid)
            sent, status = send_huge_body(helper.port, chunked)
            peak = sampler.stop()
            kind = "chunked" if chunked else "Content-Length"
            v.check(run, f"{kind}: refused early", sent <= 8 * MiB and status.startswith("HTTP/1.1 413"),
                    f"'{status}' after {sent / MiB:.1f} MiB sent")
            v.check(run, f"{kind}: memory bounded", peak < 16 * 1024, f"peak RSS {peak / 1024:.1f} MiB")
        v.check(run, "still answering", request(helper.port, "GET", "/ping")[0] == 200)
    finally:
        helper.close()


def h2_client(port):
    import h2.config
    import h2.connection
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    s.sendall(conn.data_to_send())
    return s, conn


def h2_headers(port):
    return [(":method", "GET"), (":path", "/ping"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}")]


def load_h2(args, v):
    import h2.events
    import h2.exceptions
    run = "HTTP/2 resets and concurrent streams"
    helper = Helper()
    try:
        # Rapid reset: open and cancel streams as fast as possible.
        s, conn = h2_client(helper.port)
        watch = PingWatch(helper.port, 5)
        resets, closed = 0, False
        t0 = time.monotonic()
        try:
            while time.monotonic() - t0 < 5 and resets < 50_000:
                for _ in range(100):
                    sid = conn.get_next_available_stream_id()
                    conn.send_headers(sid, h2_headers(helper.port), end_stream=True)
                    conn.reset_stream(sid)
                    resets += 1
                s.sendall(conn.data_to_send())
                s.setblocking(False)
                try:
                    data = s.recv(1 << 20)
                    if not data:
                        closed = True
                        break
                    conn.receive_data(data)
                except BlockingIOError:
                    pass
                finally:
                    s.setblocking(True)
        except (OSError, h2.exceptions.ProtocolError):
            closed = True
        elapsed = time.monotonic() - t0
        s.close()
        text = watch.text()
        v.check(run, "rapid reset: others keep being answered", helper.alive() and "errors" not in text,
                f"{resets} streams reset in {elapsed:.1f} s, connection "
                f"{'closed by the helper' if closed else 'kept'}; meanwhile {text}")

        # Many concurrent streams: more than the advertised limit, sent before
        # the client has read the server's settings.
        s, conn = h2_client(helper.port)
        watch = PingWatch(helper.port, 2)
        n = 1000
        for _ in range(n):
            conn.send_headers(conn.get_next_available_stream_id(), h2_headers(helper.port), end_stream=True)
        s.sendall(conn.data_to_send())
        answered, refused, done = 0, 0, False
        s.settimeout(10)
        try:
            while not done and answered + refused < n:
                data = s.recv(1 << 20)
                if not data:
                    break
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.StreamEnded):
                        answered += 1
                    elif isinstance(ev, h2.events.StreamReset):
                        refused += 1
                    elif isinstance(ev, h2.events.ConnectionTerminated):
                        done = True
                s.sendall(conn.data_to_send())
        except (OSError, h2.exceptions.ProtocolError):
            pass
        s.close()
        text = watch.text()
        v.check(run, f"{n} concurrent streams on one connection", answered > 0 and helper.alive(),
                f"{answered} answered, {refused} refused; meanwhile {text}")
    finally:
        helper.close()


def load_mixed(args, v):
    import random
    minutes = args.mixed_minutes
    run = f"mixed start/stop/logs/ping, 8 clients, {minutes:g} min"
    log(run)
    helper = Helper()
    core = BUILD / "bench-core-1m"
    body = start_body(core, "stream")
    try:
        c = Client(helper.port)
        checked(*c.call("POST", "/start", body), "start")
        checked(*c.call("POST", "/stop"), "stop")
        c.close()
        time.sleep(0.2)
        fds_before = open_fds(helper.pid)
        end = time.monotonic() + minutes * 60
        counts = {"start": 0, "stop": 0, "logs": 0, "ping": 0}
        errors = []
        most_cores = [0]
        lock = threading.Lock()

        def client(seed):
            rnd = random.Random(seed)
            c = Client(helper.port)
            try:
                while time.monotonic() < end:
                    op = rnd.choices(["start", "stop", "logs", "ping"], [2, 2, 3, 3])[0]
                    if op == "start":
                        status, reply = c.call("POST", "/start", body)
                        ok = status == 200 and reply == b""
                    elif op == "stop":
                        status, reply = c.call("POST", "/stop")
                        ok = status == 200 and reply == b""
                    else:
                        status, reply = c.call("GET", "/" + op)
                        ok = status == 200
                    with lock:
                        counts[op] += 1
                        if not ok:
                            errors.append(f"{op}: {status} {reply[:100]!r}")
            except Exception as e:  # noqa: BLE001
                with lock:
                    errors.append(f"client {seed}: {e!r}")
            finally:
                c.close()

        def watcher():
            while time.monotonic() < end:
                most_cores[0] = max(most_cores[0], len(children_of(helper.pid)))
                time.sleep(0.05)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(8)]
        threads.append(threading.Thread(target=watcher))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        v.check(run, "no crash", helper.alive(), ", ".join(f"{k} {n}" for k, n in counts.items()))
        v.check(run, "every request answered as expected", not errors,
                f"{len(errors)} unexpected: {errors[:3]}" if errors else "")
        v.check(run, "at most one core alive at any time", most_cores[0] <= 1,
                f"at most {most_cores[0]} seen (sampled every 50 ms)")
        c = Client(helper.port)
        checked(*c.call("POST", "/stop"), "stop")
        c.close()
        time.sleep(0.5)
        left = children_of(helper.pid, with_zombies=True)
        v.check(run, "no core process left after the last stop", not left, f"{left}" if left else "")
        fds_after = open_fds(helper.pid)
        v.check(run, "no leaked descriptor", fds_after <= fds_before,
                f"{fds_before} before, {fds_after} after; RSS {rss_kib(helper.pid)['VmRSS'] / 1024:.1f} MiB")
    finally:
        helper.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--runs", type=int, default=5, help="alternating runs per benchmark (default 5)")
    ap.add_argument("--seconds", type=int, default=5, help="length of one wrk/h2load run (default 5)")
    ap.add_argument("--mixed-minutes", type=float, default=10, help="length of the mixed run (default 10)")
    ap.add_argument("--samples", type=int, default=5, help="requests per run for start and stop (default 5)")
    ap.add_argument("--lines", type=int, default=2_000_000, help="lines of the log-capture run (default 2,000,000)")
    ap.add_argument("--quick", action="store_true", help="3 runs of 2 s, a 1-minute mixed run")
    ap.add_argument("--soak", type=int, default=200_000, help="sequential connections per protocol (default 200,000)")
    ap.add_argument("--soak-warmup", type=int, default=20_000, help="warm-up connections per protocol (default 20,000)")
    ap.add_argument("--only", default="",
                    help="comma-separated: ping,start,stop,capture,logs,respond,memory,soak,events,load,mixed")
    args = ap.parse_args()
    if args.quick:
        args.runs, args.seconds, args.mixed_minutes = 3, 2, 1
    only = set(filter(None, args.only.split(",")))
    want = lambda name: not only or name in only  # noqa: E731

    if os.geteuid() != 0:
        sys.exit("bench: needs root (network namespace, page cache)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    probe = Helper()
    supervisor = route_available(probe.port, "POST", "/stop")
    probe.close()
    if not supervisor:
        log("start/stop/logs routes are not there yet: only ping, memory and the load runs")

    rows = []
    steps = [("ping", bench_ping), ("start", bench_start), ("stop", bench_stop), ("capture", bench_capture),
             ("logs", bench_logs), ("respond", bench_respond),
             ("memory", lambda a, r: bench_memory(a, r, supervisor)), ("soak", bench_soak),
             ("events", events.bench_events)]
    needs_supervisor = {"start", "stop", "capture", "logs", "respond", "events"}
    for name, fn in steps:
        if want(name) and (supervisor or name not in needs_supervisor):
            fn(args, rows)
    verdict = Verdict()
    if want("load"):
        for fn in (load_idle_and_slow, load_huge_body, load_h2):
            fn(args, verdict)
    if want("mixed") and supervisor:
        load_mixed(args, verdict)
    print()
    print_table(rows)
    verdict.print()


if __name__ == "__main__":
    main()
