"""The speed benchmarks: each figure beside a reference measured in the same
run (nginx, openssl and posix_spawn, cat, a bare kill and wait)."""
import concurrent.futures
import os
import pathlib
import signal
import socket
import subprocess
import time

from harness import (  # noqa: E402
    BUILD,
    Client,
    Helper,
    LINE_BYTES,
    MiB,
    Nginx,
    PingWatch,
    Row,
    absolute_check,
    alternate,
    checked,
    h2load,
    log,
    med,
    ratio_check,
    request,
    pss_kib,
    rss_kib,
    start_body,
    wire,
    wrk,
)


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
        idle, idle_pss = rss_kib(helper.pid), pss_kib(helper.pid)
        log(f"memory idle: {idle} {idle_pss}")
        if supervisor:
            # The first launch brings in code pages once; that is not growth.
            c = Client(helper.port)
            checked(*c.call("POST", "/start", start_body(BUILD / "bench-core-1m", "idle")), "start")
            checked(*c.call("POST", "/stop"), "stop")
            c.close()
        h2load(f"http://127.0.0.1:{helper.port}/ping", requests=100_000, h1=True)
        time.sleep(0.5)
        after_requests, after_pss = rss_kib(helper.pid), pss_kib(helper.pid)
        log(f"memory after 100,000 requests: {after_requests} {after_pss}")
        # Proportional set size: the pages of shared libraries count split
        # among the processes that map them; private pages are the helper's alone.
        absolute_check(rows, "PSS idle", "KiB", [idle_pss["Pss"]], 4 * 1024,
                       note=f"private {idle_pss['Private'] / 1024:.2f} MiB, RSS {idle['VmRSS'] / 1024:.2f} MiB")
        absolute_check(rows, "PSS after 100,000 requests", "KiB", [after_pss["Pss"]], 8 * 1024,
                       note=f"private {after_pss['Private'] / 1024:.2f} MiB, RSS {after_requests['VmRSS'] / 1024:.2f} MiB")
        if supervisor:
            n = 1_000_000
            after_lines = capture_lines(helper, n, "direct")
            lines_pss = pss_kib(helper.pid)
            log(f"memory after a million captured lines: {after_lines} {lines_pss}")
            absolute_check(rows, "PSS after a million captured lines", "KiB", [lines_pss["Pss"]], 8 * 1024,
                           note=f"private {lines_pss['Private'] / 1024:.2f} MiB, RSS {after_lines['VmRSS'] / 1024:.2f} MiB")
            grew = after_lines["VmRSS"] - after_requests["VmRSS"]
            rows.append(Row("RSS growth, last two", "KiB", [grew], [], [], "≤ 0 (not growing)", grew <= 64,
                            "64 KiB tolerance"))
    finally:
        helper.close()


def shipped_memory(binary):
    """PSS and private memory of one helper executable idle and after 100,000
    requests, in KiB."""
    helper = Helper(binary)
    try:
        time.sleep(1.0)
        idle = pss_kib(helper.pid)
        h2load(f"http://127.0.0.1:{helper.port}/ping", requests=100_000, h1=True)
        time.sleep(0.5)
        return idle, pss_kib(helper.pid)
    finally:
        helper.close()


def bench_shipped_memory(args, rows):
    """The executable that is shipped, next to the one of another build given
    with --memory-before (an earlier commit's build/bench): the same machine,
    the same run, alternated."""
    ours_binary = BUILD / "mirondel-helper"
    before_binary = pathlib.Path(args.memory_before).resolve() / "mirondel-helper" if args.memory_before else None
    runs = min(args.runs, 3)
    if before_binary:
        ours, before = alternate(runs, lambda: shipped_memory(ours_binary), lambda: shipped_memory(before_binary))
    else:
        ours, before = [shipped_memory(ours_binary) for _ in range(runs)], []
    note = f"reference: {args.memory_before}" if before else ""
    for i, when in enumerate(("idle", "after 100,000 requests")):
        limit = 4 * 1024 if i == 0 else 8 * 1024
        for field, what in (("Pss", "PSS"), ("Private", "private memory")):
            absolute_check(rows, f"{what} {when}, mirondel-helper", "KiB", [o[i][field] for o in ours], limit,
                           note=note, ref=[b[i][field] for b in before])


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
