"""What the benchmarks share: the helper and nginx as processes, clients, the
load tools (wrk, h2load) and the statistics of alternating runs."""
import http.client
import os
import pathlib
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
BUILD = REPO / "build" / "bench"
sys.path.insert(0, str(REPO / "tests" / "blackbox"))  # the black-box suites' shared package
sys.path.insert(0, str(REPO / "tests" / "blackbox" / "linux"))  # and the Linux suite's helper harness
import helper_process  # noqa: E402
from shared import wire  # noqa: E402,F401  (the speed benchmarks' raw requests)
from shared.procfs import children_of, status_fields  # noqa: E402

NGINX_PORT, NGINX_H2_PORT = 8080, 8081
LINE_BYTES = 80
MiB = 1024 * 1024

# ------------------------------------------------------------------ processes


def rss_kib(pid):
    """VmRSS, RssAnon, RssFile and RssShmem of one process in KiB, and its threads."""
    return status_fields(pid, "VmRSS", "RssAnon", "RssFile", "RssShmem", "Threads")


def pss_kib(pid):
    """Proportional set size and private pages of one process in KiB, from
    /proc/PID/smaps_rollup: a shared library's pages count once, split among
    the processes that map them."""
    found = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                found[name] = int(value.split()[0])
    return {"Rss": found["Rss"], "Pss": found["Pss"], "Pss_Anon": found["Pss_Anon"], "Pss_File": found["Pss_File"],
            "Private": found["Private_Clean"] + found["Private_Dirty"]}


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Helper(helper_process.Helper):
    """The helper under the development service manager, listening, with the
    black-box suite's harness (its stderr read without moving a shared offset)."""

    def __init__(self, binary="mirondel-helper-bench-1m"):
        super().__init__(BUILD / binary)
        # Not always the first port: a previous helper's connections may
        # still be in TIME_WAIT on it.
        self.wait_listening()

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
        super().close()


class Nginx:
    """nginx with 2 workers (or `workers`) serving the same 64-byte body, HTTP/1.1 and h2c."""

    def __init__(self, body, workers="2"):
        self.dir = tempfile.mkdtemp(prefix="bench-nginx-")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes {workers};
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


def route_available(port, method, path):
    """False while a route is still the placeholder that refuses everything."""
    try:
        status, _ = request(port, method, path, body=b"{}" if method == "POST" else None,
                            headers={"Content-Type": "application/json"} if method == "POST" else None)
    except OSError:
        return False
    return status != 405


def checked(status, body, what):
    if status != 200 or body:
        raise RuntimeError(f"{what}: {status} {body!r}")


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
