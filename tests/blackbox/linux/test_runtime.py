"""The runtime under hostile use: blocking work on a fixed pool, starts given
up when nobody waits for them, descriptors, and the port across restarts."""
import os
import resource
import socket
import subprocess
import tempfile
import threading
import time
import uuid

import httpx
import pytest

from conftest import BUILD_DIR, SANITIZED, Helper, measures_memory
from devsm import ServiceManager
from shared.procfs import children_of, stat_fields, status_kib
from shared.wire import http1_start, raw_request

DRAIN_BOUND = 10.0
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def bytes_read(pid):
    """Bytes the helper has read so far, files and sockets alike."""
    with open(f"/proc/{pid}/io") as f:
        return int(next(l for l in f if l.startswith("rchar:")).split()[1])


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


@pytest.fixture
def endless_file():
    """A sparse file of 7 EiB: reading it through takes for ever, and any local
    user can make one."""
    path = f"/dev/shm/endless-{uuid.uuid4().hex}"
    subprocess.run(["truncate", "-s", "7E", path], check=True)
    yield path
    os.unlink(path)


def start_body(path):
    return ('{"path": "%s", "arg": ""}' % path).encode()


def wait_hashing(pid, timeout=60.0):
    """Waits until the helper has read a clear amount since now. (Hashing runs
    at low priority: on a busy machine its CPU share is small, but it reads.)"""
    before = bytes_read(pid)
    assert wait_until(lambda: bytes_read(pid) - before >= 8 << 20, timeout), "the helper never started hashing"


def assert_hashing_has_stopped(pid, settle=0.5, window=2.0):
    time.sleep(settle)
    read, cpu = bytes_read(pid), cpu_seconds(pid)
    time.sleep(window)
    # Nothing is sent meanwhile: not one more block of 64 KiB, and the CPU
    # time of idle event loops only.
    assert bytes_read(pid) - read < 64 << 10
    assert cpu_seconds(pid) - cpu < 0.1 * window


class H2Client:
    """A held h2c connection on which streams can be started and reset."""

    def __init__(self, port):
        import h2.config
        import h2.connection

        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())

    def send(self, method, path, body=b"", headers=()):
        sid = self.conn.get_next_available_stream_id()
        req = [(":method", method), (":path", path), (":scheme", "http"),
               (":authority", f"127.0.0.1:{self.port}")] + list(headers)
        self.conn.send_headers(sid, req, end_stream=not body)
        if body:
            self.conn.send_data(sid, body, end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        return sid

    def reset(self, sid):
        self.conn.reset_stream(sid)
        self.sock.sendall(self.conn.data_to_send())

    def response(self, sid):
        import h2.events

        status, data = None, b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed before the response ended")
            for ev in self.conn.receive_data(chunk):
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    status = int(dict(ev.headers)[b":status"])
                elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                    data += ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                    return status, data
            self.sock.sendall(self.conn.data_to_send())

    def close(self):
        self.sock.close()


# --------------------------------------------------------------- cancellation

def leave_http1(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(http1_start(port, start_body(path)))
    return lambda: s.close()


def leave_h2_connection(port, path):
    c = H2Client(port)
    c.send("POST", "/start", start_body(path), [("content-type", "application/json")])
    return c.close


def reset_h2_stream(port, path):
    c = H2Client(port)
    sid = c.send("POST", "/start", start_body(path), [("content-type", "application/json")])

    def leave():
        c.reset(sid)
        # The connection itself stays and is still served.
        assert c.response(c.send("GET", "/ping"))[0] == 200
        return c
    return leave


@pytest.mark.parametrize("client", [leave_http1, leave_h2_connection, reset_h2_stream],
                         ids=["http1-close", "h2-close", "h2-stream-reset"])
def test_a_start_whose_client_has_gone_stops_hashing(helper, endless_file, client):
    leave = client(helper.port, endless_file)
    wait_hashing(helper.pid)
    kept = leave()
    assert_hashing_has_stopped(helper.pid)
    # Nothing was launched or logged, and the helper serves on.
    assert httpx.get(helper.url("/logs")).text == ""
    assert httpx.get(helper.url("/ping")).status_code == 200
    if kept is not None:
        kept.close()


def test_a_start_whose_client_stays_keeps_hashing(helper, endless_file):
    # The counterpart of the above: the standstill there is not a stall.
    with socket.create_connection(("127.0.0.1", helper.port), timeout=10) as s:
        s.sendall(http1_start(helper.port, start_body(endless_file)))
        wait_hashing(helper.pid)
        wait_hashing(helper.pid)


def held_http1_start(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=DRAIN_BOUND + 10)
    s.sendall(http1_start(port, start_body(path)))
    return s


def held_h2_start(port, path):
    c = H2Client(port)
    c.send("POST", "/start", start_body(path), [("content-type", "application/json")])
    c.sock.settimeout(DRAIN_BOUND + 10)
    return c.sock


@pytest.mark.parametrize("client", [held_http1_start, held_h2_start], ids=["http1", "h2"])
def test_a_service_stop_during_an_endless_hash_reaches_stopped_at_the_drain_bound(helper, endless_file, client):
    s = client(helper.port, endless_file)
    wait_hashing(helper.pid)
    started = time.monotonic()
    helper.sm.stop()
    # The request in progress gets its chance to be answered, up to the bound.
    time.sleep(DRAIN_BOUND / 2)
    states = helper.sm.states()
    assert states[:3] == [2, 4, 3] and set(states[2:]) == {3}, states  # STOP_PENDING while draining
    helper.sm.wait_for_state(1, timeout=DRAIN_BOUND)
    # The bound plus the time a loaded machine takes to report it.
    assert time.monotonic() - started < DRAIN_BOUND + 2
    assert helper.sm.wait(5) == 0
    with s:
        while s.recv(65536):  # h2: GOAWAY first; then the close
            pass


# ---------------------------------------------------------------- fixed pool

def test_the_thread_count_stays_at_its_start_up_value_through_48_concurrent_starts(helper, tmp_path):
    assert httpx.get(helper.url("/ping")).status_code == 200
    baseline = thread_count(helper.pid)
    files = []
    for i in range(48):
        f = tmp_path / f"big-{i}"
        f.write_bytes(os.urandom(1 << 20) * 8)  # 8 MiB, different from the core
        files.append(str(f))
    replies, seen = [], []

    def start(path):
        r = httpx.post(helper.url("/start"), json={"path": path, "arg": ""}, timeout=300)
        replies.append((r.status_code, r.text))

    workers = [threading.Thread(target=start, args=(f,)) for f in files]
    for w in workers:
        w.start()
    while any(w.is_alive() for w in workers):
        seen.append(thread_count(helper.pid))
        time.sleep(0.01)
    for w in workers:
        w.join()
    assert len(replies) == 48
    assert all(status == 200 and text.startswith("The SHA256 hash of the program requesting execution is: ")
               and not text.startswith("The SHA256 hash of the program requesting execution is: .")
               for status, text in replies), replies
    assert seen and max(seen) == baseline == min(seen)


def test_a_stop_is_answered_while_every_hashing_thread_is_busy(helper, endless_file):
    # More endless starts than there can be hashing threads: a stop must not queue behind them.
    held = [leave_http1(helper.port, endless_file) for _ in range((os.cpu_count() or 1) * 2 + 2)]
    wait_hashing(helper.pid)
    started = time.monotonic()
    r = httpx.post(helper.url("/stop"), timeout=30)
    assert (r.status_code, r.text) == (200, "")
    assert time.monotonic() - started < 5
    for leave in held:
        leave()
    assert_hashing_has_stopped(helper.pid)


def scheduling(pid):
    """(nice, policy) of a process."""
    fields = stat_fields(pid)
    return int(fields[16]), int(fields[38])


def test_the_core_runs_at_normal_priority_though_hashing_does_not(start_helper):
    h = start_helper("mirondel-helper-test")
    r = httpx.post(h.url("/start"), json={"path": str(BUILD_DIR / "test-core"), "arg": "sleep 60000"}, timeout=60)
    assert (r.status_code, r.text) == (200, "")
    [core] = children_of(h.pid, with_zombies=True)
    assert scheduling(core) == (0, 0)  # SCHED_OTHER at nice 0, as the helper itself
    threads = [scheduling(f"{h.pid}/task/{t}") for t in os.listdir(f"/proc/{h.pid}/task")]
    assert (10, 3) in threads  # the hashing threads: SCHED_BATCH at nice 10
    assert httpx.post(h.url("/stop"), timeout=30).text == ""


def pool_sizes(pid):
    """(event loops, hashing threads) of an idle helper: the hashing threads are
    the SCHED_BATCH ones; besides the loops, three run at the normal policy (the
    process's main thread, the service's main thread, the core lane), and the
    journal sink's thread is the SCHED_IDLE one."""
    policies = [scheduling(f"{pid}/task/{t}")[1] for t in os.listdir(f"/proc/{pid}/task")]
    batch = policies.count(3)
    return len(policies) - batch - policies.count(5) - 3, batch


CPU_ROOT = "/sys/fs/cgroup/cpu"


@pytest.fixture
def cpu_quota_group():
    """A cgroup v1 cpu group of its own: cpu_quota_group(quota_us) -> its cgroup.procs."""
    if not os.access(CPU_ROOT, os.W_OK):
        pytest.skip("no writable cgroup v1 cpu controller")
    group = f"{CPU_ROOT}/helper-test-{uuid.uuid4().hex}"
    os.mkdir(group)

    def make(quota_us):
        with open(f"{group}/cpu.cfs_period_us", "w") as f:
            f.write("100000")
        with open(f"{group}/cpu.cfs_quota_us", "w") as f:
            f.write(str(quota_us))
        return f"{group}/cgroup.procs"

    yield make
    wait_until(lambda: not open(f"{group}/cgroup.procs").read().strip(), 5)
    os.rmdir(group)


class WrappedHelper(Helper):
    """The helper exec'd by `prefix` (taskset, a shell that joins a cgroup), so that
    what the prefix sets holds from its first instruction."""

    def __init__(self, prefix, binary="mirondel-helper"):
        self._stderr = tempfile.TemporaryFile()
        self.sm = ServiceManager([*prefix, str(BUILD_DIR / binary)], stderr=self._stderr)
        self.port = None


@pytest.mark.skipif(SANITIZED, reason="a sanitizer runtime runs threads of its own, which the count would take for loops")
def test_the_pools_are_sized_by_the_cpus_the_helper_may_use(cpu_quota_group):
    ours = sorted(os.sched_getaffinity(0))
    n = len(ours)
    cases = [
        ("all the test's CPUs", [], (min(n, 8), min(n, 4))),
        ("taskset to one CPU", ["taskset", "-c", str(ours[-1])], (1, 1)),
    ]
    if n >= 3:
        cases.append(("taskset to three CPUs", ["taskset", "-c", ",".join(map(str, ours[:3]))], (3, 3)))
    if n >= 2:  # on one CPU a quota would not show
        procs = cpu_quota_group(150000 if n >= 3 else 50000)
        cases.append(("a CFS quota below the affinity", ["sh", "-c", f'echo $$ > {procs} && exec "$0"'],
                      (2, 2) if n >= 3 else (1, 1)))
    for what, prefix, want in cases:
        h = WrappedHelper(prefix)
        try:
            h.wait_listening()
            assert pool_sizes(h.pid) == want, what
            assert httpx.get(h.url("/ping")).status_code == 200
        finally:
            h.close()


# ---------------------------------------------------------------- descriptors

class LimitedHelper(Helper):
    """The helper started with a given open-files limit."""

    def __init__(self, soft, hard, binary="mirondel-helper"):
        self._stderr = tempfile.TemporaryFile()
        self.sm = ServiceManager(["prlimit", f"--nofile={soft}:{hard}", str(BUILD_DIR / binary)],
                                 stderr=self._stderr)
        self.port = None


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        soft, hard = next(l for l in f if l.startswith("Max open files")).split()[3:5]
    return int(soft), int(hard)


def test_the_helper_raises_its_open_files_limit_and_its_core_gets_the_original():
    h = LimitedHelper(1024, 4096, "mirondel-helper-test")
    try:
        h.wait_listening()
        assert open_files_limit(h.pid) == (4096, 4096)
        r = httpx.post(h.url("/start"), json={"path": str(BUILD_DIR / "test-core"), "arg": "sleep 60000"}, timeout=60)
        assert (r.status_code, r.text) == (200, "")
        [core] = children_of(h.pid, with_zombies=True)
        assert open_files_limit(core) == (1024, 4096)
        assert httpx.post(h.url("/stop"), timeout=30).text == ""
    finally:
        h.close()


@pytest.fixture
def limited_helper():
    h = LimitedHelper(1024, 1024)
    try:
        h.wait_listening()
        yield h
    finally:
        h.close()


@pytest.fixture
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def ping_on(s, port):
    s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    data = b""
    while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < 64:
        chunk = s.recv(4096)
        if not chunk:
            return False
        data += chunk
    return data.startswith(b"HTTP/1.1 200 OK")


def test_held_connections_at_the_descriptor_limit_never_lock_a_fresh_client_out(limited_helper, many_descriptors):
    h = limited_helper
    held = []
    try:
        for _ in range(1100):
            s = socket.create_connection(("127.0.0.1", h.port), timeout=10)
            held.append(s)
            # Each held connection is a client that uses it now and then.
            assert ping_on(s, h.port)
        # Locked out, a fresh client would wait for a held connection's idle
        # limit (60 s); a loaded machine may take a second or two to answer.
        for _ in range(10):
            started = time.monotonic()
            r = httpx.get(h.url("/ping"), timeout=15)
            assert r.status_code == 200
            assert time.monotonic() - started < 15
        # The helper closed the idlest to stay below its limit, and keeps a reserve.
        assert len(os.listdir(f"/proc/{h.pid}/fd")) < 1024
        # The most recent ones were kept.
        assert all(ping_on(s, h.port) for s in held[-100:])
    finally:
        for s in held:
            s.close()


@measures_memory
def test_memory_does_not_grow_with_the_connections_ever_served(helper):
    request = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:49890\r\nConnection: close\r\n\r\n"

    def connections(n):
        for _ in range(n):
            assert raw_request(helper.port, request).startswith(b"HTTP/1.1 200 OK")

    connections(2000)
    before = status_kib(helper.pid)
    connections(10000)
    # Kept per connection ever served, even 100 bytes would show as about 1 MiB.
    assert status_kib(helper.pid) - before < 512


# ---------------------------------------------------------------- port reuse

def test_a_restart_right_after_a_server_closed_connection_gets_its_port_back(start_helper):
    first = start_helper()
    reply = raw_request(first.port, b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:49890\r\nConnection: close\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 200 OK")
    assert httpx.post(first.url("/shutdown")).status_code == 200
    assert first.sm.wait(10) == 0
    # The closing side was the helper's: its end of that connection waits in TIME-WAIT.
    tw = subprocess.run(["ss", "-Htan", "state", "time-wait", "sport", "= :49890"], capture_output=True, text=True)
    assert "127.0.0.1:49890" in tw.stdout
    second = start_helper()
    assert second.port == 49890
    assert second.stderr_lines() == ["helper: listening on 127.0.0.1:49890"]
    assert httpx.get(second.url("/ping")).status_code == 200


@pytest.mark.parametrize("options", [(), (socket.SO_REUSEADDR,), (socket.SO_REUSEADDR, socket.SO_REUSEPORT)],
                         ids=["plain", "reuseaddr", "reuseaddr+reuseport"])
def test_no_other_socket_can_bind_the_port_while_the_helper_listens(helper, options):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    for opt in options:
        s.setsockopt(socket.SOL_SOCKET, opt, 1)
    with s, pytest.raises(OSError) as refused:
        s.bind(("127.0.0.1", helper.port))
    assert refused.value.errno == 98  # EADDRINUSE


def test_a_second_helper_still_falls_back_to_the_next_port(start_helper):
    first = start_helper()
    second = start_helper()
    assert (first.port, second.port) == (49890, 50090)
    assert second.stderr_lines()[0].startswith("helper: bind 127.0.0.1:49890 — Address already in use")


# ---------------------------------------------------------------- no thread to spare

PIDS_ROOT = "/sys/fs/cgroup/pids"


@pytest.fixture
def pids_limit():
    """pids_limit(pid, spare): puts `pid` into a pids cgroup of its own that
    allows its present threads plus `spare` more tasks (threads or processes)."""
    if not os.access(PIDS_ROOT, os.W_OK):
        pytest.skip("no writable pids cgroup controller")
    group = f"{PIDS_ROOT}/helper-test-{uuid.uuid4().hex}"
    os.mkdir(group)

    def limit(pid, spare):
        with open(f"{group}/cgroup.procs", "w") as f:
            f.write(str(pid))
        with open(f"{group}/pids.max", "w") as f:
            f.write(str(thread_count(pid) + spare))

    yield limit
    with open(f"{group}/cgroup.procs") as f:
        left = f.read().split()
    for pid in left:
        try:
            with open(f"{PIDS_ROOT}/cgroup.procs", "w") as f:
                f.write(pid)
        except OSError:
            pass  # gone meanwhile
    wait_until(lambda: not open(f"{group}/cgroup.procs").read().strip(), 5)
    os.rmdir(group)


def test_with_no_task_to_spare_every_request_is_answered(start_helper, pids_limit, tmp_path):
    h = start_helper("mirondel-helper-test")
    pids_limit(h.pid, 0)
    other = tmp_path / "other"
    other.write_bytes(b"not the core" * 100000)
    replies = []

    def start():
        r = httpx.post(h.url("/start"), json={"path": str(other), "arg": ""}, timeout=60)
        replies.append((r.status_code, r.text.startswith("The SHA256 hash of the program requesting execution is: ")))

    workers = [threading.Thread(target=start) for _ in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert replies == [(200, True)] * 8
    # A launch needs a process: refused with the system's reason, logged, and the helper serves on.
    r = httpx.post(h.url("/start"), json={"path": str(BUILD_DIR / "test-core"), "arg": "sleep 60000"}, timeout=60)
    assert (r.status_code, r.text.endswith("(os error 11)")) == (200, True), r.text
    assert httpx.get(h.url("/logs")).text == r.text + "\n"
    assert httpx.post(h.url("/stop")).status_code == 200
    assert h.sm.proc.poll() is None


def test_a_core_whose_output_reader_cannot_be_made_still_runs_and_stops(start_helper, pids_limit):
    h = start_helper("mirondel-helper-test")
    pids_limit(h.pid, 1)  # the core, and no thread to read its output
    r = httpx.post(h.url("/start"), json={"path": str(BUILD_DIR / "test-core"), "arg": "sleep 60000"}, timeout=60)
    assert (r.status_code, r.text) == (200, "")
    logs = httpx.get(h.url("/logs")).text
    assert logs.startswith("cannot capture the core's output: "), logs
    assert httpx.post(h.url("/stop"), timeout=30).text == ""
    assert httpx.get(h.url("/ping")).status_code == 200
    assert h.sm.proc.poll() is None
