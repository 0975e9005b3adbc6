"""GET /events through the Linux helper: the shared cases, and what needs
Linux (a core killed by a signal, the write deadline, the keep-alive)."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from core_support import TEST_HELPER, Client, core_helper  # noqa: F401
from shared.events import *  # noqa: F401,F403 (the tests, shared with the Wine suite)
from shared.sse import H2Stream, Http1Stream


@pytest.fixture
def events_helper(core_helper):
    c = core_helper
    c.port = c.h.port
    c.stop_service = c.h.stop
    return c


def test_a_core_killed_by_a_signal_is_told_with_its_exit_code(events_helper):
    h = events_helper
    s = Http1Stream(h.port)
    h.start("sleep 60000")
    running = json.loads(s.events(1)[0]["data"])
    os.kill(running["pid"], signal.SIGKILL)
    assert json.loads(s.events(1)[0]["data"]) == {"state": "exited", "pid": running["pid"], "exit_code": 137}
    s.close()


def test_an_id_from_an_earlier_run_gets_a_gap_and_the_whole_ring(start_helper):
    earlier = Client(start_helper(TEST_HELPER))
    earlier.start("lines 3")
    earlier.wait_logs(lambda t: "line 3\n" in t)
    s = Http1Stream(earlier.h.port)
    old_id = [e for e in s.events(4) if e["event"] == "log"][-1]["id"]
    s.close()
    assert number(old_id) == 3
    earlier.h.stop()

    later = Client(start_helper(TEST_HELPER))
    later.start("lines 5")
    later.wait_logs(lambda t: "line 5\n" in t)
    s = Http1Stream(later.h.port, headers=[("Last-Event-ID", old_id)])
    got = [e for e in s.events(7) if e["event"] != "core"]
    s.close()
    gap, entries = got[0], got[1:]
    assert (gap["event"], gap["data"], number(gap["id"])) == ("gap", "unknown", 0)
    assert run_of(gap["id"]) != run_of(old_id)
    assert log_events(entries) == lines(1, 5)
    assert {run_of(e["id"]) for e in entries} == {run_of(gap["id"])}
    # The gap's id is this run's: a reconnect with it goes on after it, with no gap.
    s = Http1Stream(later.h.port, headers=[("Last-Event-ID", gap["id"])])
    assert log_events([e for e in s.events(6) if e["event"] != "core"]) == lines(1, 5)
    s.close()


def test_an_idle_stream_gets_a_comment_at_a_fixed_interval(events_helper):
    began = time.monotonic()
    streams = {"1.1": Http1Stream(events_helper.port), "h2c": H2Stream(events_helper.port)}
    arrived = {}
    while len(arrived) < len(streams) and time.monotonic() - began < 20:
        for protocol, s in streams.items():
            if protocol in arrived:
                continue
            if protocol == "h2c":
                s.sock.settimeout(0.2)
                s._queued += s._pump()
            else:
                s.read(timeout=0.2)
            if s.parser.comments:
                arrived[protocol] = time.monotonic() - began
    for protocol, s in streams.items():
        assert s.parser.comments == 1, protocol
        assert 14 < arrived[protocol] < 20, (protocol, arrived[protocol])
        s.close()


def established(port):
    """The helper's connections on `port` that are still open both ways."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return len(out.splitlines())


def send_queue(port):
    """Bytes the helper's side of its one connection on `port` holds unsent or
    unacknowledged, and that socket's send buffer size."""
    out = subprocess.run(["ss", "-Htnm", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return int(out.split()[1]), int(re.search(r"\btb(\d+)", out).group(1))


def test_a_watcher_that_never_reads_is_cut_at_the_write_deadline(events_helper):
    h = events_helper
    silent = socket.create_connection(("127.0.0.1", h.port))
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    silent.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{h.port}\r\n\r\n".encode())
    h.start("wide 2000 4000")
    began = time.monotonic()
    h.wait_logs(lambda t: "wide 2000 " in t, timeout=30)
    time.sleep(max(0.0, 20 - (time.monotonic() - began)))
    assert established(h.port) == 1
    # 8 MB were offered to it; the kernel holds about the stream's buffer
    # (128 KiB, which Linux doubles; a send may pass it by one segment), not
    # the megabytes it grows to by itself.
    queued, buffer = send_queue(h.port)
    assert buffer <= 256 * 1024 and queued <= 2 * buffer, (queued, buffer)
    # Cut 30 s after its writes stall; a busy machine fills its buffer later, and
    # only the fault (never cut) outlasts 120 s.
    while established(h.port) and time.monotonic() - began < 120:
        time.sleep(0.2)
    assert established(h.port) == 0
    assert 25 < time.monotonic() - began < 120
    silent.close()


# Opens argv[2] event streams on port argv[1], prints each status as it comes,
# and holds them until its standard input closes.
STREAM_HOLDER = r"""
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head and (chunk := s.recv(4096)):
        head += chunk
    print(head.split(b" ")[1].decode(), flush=True)
    held.append(s)
sys.stdin.read()
"""


class StreamsOf:
    """`count` streams opened by a process of its own running as `uid`."""

    def __init__(self, uid, port, count):
        self.proc = subprocess.Popen(
            ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
             sys.executable, "-I", "-c", STREAM_HOLDER, str(port), str(count)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.statuses = [self.proc.stdout.readline().strip() for _ in range(count)]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def test_one_user_holds_its_share_of_the_streams_and_the_others_theirs(helper):
    share, nobody = MAX_WATCHERS_PER_USER, 65534
    holders = []
    try:
        # It asks for half again as many as it may have.
        greedy = StreamsOf(nobody, helper.port, share + share // 2)
        holders.append(greedy)
        assert greedy.statuses == ["200"] * share + ["503"] * (share // 2)
        # Root, this test's own user, still gets its share, and only that.
        own = [Http1Stream(helper.port) for _ in range(share + 1)]
        assert [s.status for s in own] == [200] * share + [503]
        # Other users fill every place that is left; beyond them a new user gets none.
        others = [StreamsOf(2000 + i, helper.port, share) for i in range(MAX_WATCHERS // share - 2)]
        holders += others
        assert all(o.statuses == ["200"] * share for o in others)
        late = StreamsOf(3000, helper.port, 1)
        holders.append(late)
        assert late.statuses == ["503"]
        # The places the greedy user gives up are anyone's again (once the
        # helper has seen its connections close).
        greedy.close()
        deadline = time.monotonic() + 30
        while True:
            freed = StreamsOf(3001, helper.port, share)
            holders.append(freed)
            if freed.statuses == ["200"] * share or time.monotonic() > deadline:
                break
            freed.close()
            time.sleep(0.05)
        assert freed.statuses == ["200"] * share
        for s in own:
            s.close()
    finally:
        for h in holders:
            if h.proc.poll() is None:
                h.close()
