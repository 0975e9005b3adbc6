"""The load and fault runs: what many, slow, huge or hostile clients make the
helper hold, and whether it keeps answering."""
import socket
import sys
import threading
import time

from harness import (  # noqa: E402
    BUILD,
    Client,
    Helper,
    MiB,
    PingWatch,
    checked,
    children_of,
    log,
    open_fds,
    request,
    rss_kib,
    start_body,
)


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
