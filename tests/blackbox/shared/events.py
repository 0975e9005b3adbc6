"""GET /events through the real helper: entries with their numbers, resume,
core state changes, framing, the watcher limit and how streams end. Both
suites run these (`from shared.events import *`) with an `events_helper`
fixture of their own: `port`, `start(script)`, `stop()`, `logs()`,
`wait_logs(predicate)` and `stop_service()` (a service stop)."""
import json
import re
import socket
import time

import httpx
import pytest

from .sse import H2Stream, Http1Stream

RING = 100
MAX_WATCHERS = 64
# Of those, what one user may hold; the tests' own client is one user (root on
# Linux; under Wine, whose owner table names nobody, the shared unknown one).
MAX_WATCHERS_PER_USER = 8
END = {"event": "end", "id": None, "data": "the helper is stopping"}
# An event id: the helper run (16 hex digits, drawn at each start) and the entry number.
EVENT_ID = re.compile(r"([0-9a-f]{16})-([0-9]+)")


def run_of(event_id):
    m = EVENT_ID.fullmatch(event_id)
    assert m, event_id
    return m[1]


def number(event_id):
    m = EVENT_ID.fullmatch(event_id)
    assert m, event_id
    return int(m[2])


def log_events(events):
    return [(number(e["id"]), e["data"]) for e in events if e["event"] == "log"]


def lines(first, last):
    return [(i, f"line {i}") for i in range(first, last + 1)]


def open_stream(port, protocol, headers=()):
    if protocol == "h2c":
        return H2Stream(port, headers)
    return Http1Stream(port, version=protocol, headers=headers)


def without_id(e):
    return {k: v for k, v in e.items() if k != "id"} if e["event"] in ("core", "end") else e


def read_until(stream, predicate, timeout=60):
    """Events until one matches `predicate`; all of them."""
    deadline, got = time.monotonic() + timeout, []
    while time.monotonic() < deadline:
        got += stream.events(1, timeout=deadline - time.monotonic())
        if predicate(got[-1]):
            return got
    raise AssertionError(f"no matching event; last: {got[-1:]}")


def test_entries_in_order_with_their_numbers_across_a_full_ring(events_helper):
    h = events_helper
    h.start("lines 250")
    h.wait_logs(lambda t: "line 250\n" in t)
    s = Http1Stream(h.port)
    assert (s.status, s.headers["content-type"], s.headers["cache-control"]) == (200, "text/event-stream", "no-store")
    assert s.headers["transfer-encoding"] == "chunked" and "content-length" not in s.headers
    got = [e for e in s.events(RING + 1) if e["event"] == "log"]
    assert log_events(got) == lines(151, 250)
    # Live entries follow with the next numbers, never reused by a later core.
    h.start("lines 3")
    live = read_until(s, lambda e: e["data"] == "line 3")
    assert log_events(live) == [(251, "line 1"), (252, "line 2"), (253, "line 3")]
    assert {run_of(e["id"]) for e in got + live if e["event"] == "log"} == {run_of(got[0]["id"])}
    s.close()


def test_resume_after_the_last_event_id_with_and_without_a_gap(events_helper):
    h = events_helper
    h.start("lines 150")
    h.wait_logs(lambda t: "line 150\n" in t)
    s = Http1Stream(h.port)
    run = run_of(next(e for e in s.events(2) if e["event"] == "log")["id"])
    s.close()
    unknown = {"event": "gap", "id": f"{run}-50", "data": "unknown"}
    cases = [
        # Last-Event-ID, what comes before the entries, first entry
        (f"{run}-120", [], 121),
        (f"{run}-50", [], 51),
        (f"{run}-20", [{"event": "gap", "id": f"{run}-50", "data": "30"}], 51),
        # never issued by this run: the start of the ring, after a gap that says so
        (f"{run}-7777", [unknown], 51),
        ("120", [unknown], 51),
        ("not-a-number", [unknown], 51),
    ]
    for last_id, before, first in cases:
        s = Http1Stream(h.port, headers=[("Last-Event-ID", last_id)])
        want = len(before) + 151 - first
        got = [e for e in s.events(want + 1) if e["event"] != "core"][:want]
        assert got[:len(before)] == before, last_id
        assert log_events(got[len(before):]) == lines(first, 150), last_id
        s.close()
    # Resumed at the newest entry: nothing old, the next one new.
    s = Http1Stream(h.port, headers=[("Last-Event-ID", f"{run}-150")])
    h.start("lines 1")
    got = read_until(s, lambda e: e["event"] == "log")
    assert log_events(got) == [(151, "line 1")]
    s.close()


def core_changes(stream, n, timeout=15):
    return [json.loads(e["data"]) for e in stream.events(n, timeout) if e["event"] == "core"]


def test_core_events_for_a_launch_an_exit_code_and_a_stop(events_helper):
    h = events_helper
    s = Http1Stream(h.port)
    h.start("sleep 300;exit 3")
    state = [json.loads(e["data"]) for e in s.events(2) if e["event"] == "core"]
    pid = state[0]["pid"]
    assert state == [{"state": "running", "pid": pid}, {"state": "exited", "pid": pid, "exit_code": 3}]
    h.start("sleep 60000")
    state = [json.loads(e["data"]) for e in s.events(2) if e["event"] == "core"]
    assert state[0] == {"state": "none"} and state[1]["state"] == "running"
    # A watcher that comes now hears the running core first.
    late = Http1Stream(h.port)
    assert json.loads(late.events(1)[0]["data"]) == state[1]
    h.stop()
    assert json.loads(s.events(1)[0]["data"]) == {"state": "none"}
    assert json.loads(late.events(1)[0]["data"]) == {"state": "none"}


def test_a_line_that_tries_to_forge_fields_stays_one_entry(events_helper):
    h = events_helper
    forged = "a\rid: 999\revent: core\rdata: {}\r\r\rb"
    h.start("bytes " + (forged + "\n").encode().hex() + ";lines 1")
    s = Http1Stream(h.port)
    h.wait_logs(lambda t: "line 1\n" in t)
    got = [e for e in read_until(s, lambda e: e["data"] == "line 1") if e["event"] != "core"]
    assert [(e["event"], e["data"]) for e in got] == [("log", forged.replace("\r", "\n")), ("log", "line 1")]
    assert number(got[1]["id"]) == number(got[0]["id"]) + 1
    s.close()


def test_one_users_watchers_beyond_its_share_get_503_until_one_leaves(events_helper):
    h = events_helper
    streams = [Http1Stream(h.port) for _ in range(MAX_WATCHERS_PER_USER)]
    assert all(s.status == 200 for s in streams)
    for version in ("1.1", "1.0"):
        over = Http1Stream(h.port, version=version)
        assert (over.status, over.headers["retry-after"], over.body) == (
            503, "5", b"Service unavailable: too many event streams are open; retry later")
    over = H2Stream(h.port)
    assert (over.status, over.headers["retry-after"]) == (503, "5")
    # A watcher that hangs up frees its place at once.
    streams.pop().close()
    deadline = time.monotonic() + 5
    while (again := Http1Stream(h.port)).status != 200 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert again.status == 200
    for s in streams:
        s.close()


def test_cross_site_requests_cannot_open_the_stream(events_helper):
    h = events_helper
    cases = [
        ([("Origin", "http://evil.example")], 403),
        ([("Sec-Fetch-Site", "cross-site")], 403),
        ([("Sec-Fetch-Site", "same-site")], 403),
        ([("Origin", f"http://127.0.0.1:{h.port}"), ("Sec-Fetch-Site", "same-origin")], 200),
    ]
    for headers, status in cases:
        for protocol in ("1.1", "h2c"):
            s = open_stream(h.port, protocol, headers)
            assert s.status == status, (headers, protocol)
            s.close()
    s = Http1Stream(h.port, host="evil.example")
    assert s.status == 403
    for method in ("POST", "HEAD"):
        r = httpx.request(method, f"http://127.0.0.1:{h.port}/events")
        assert (r.status_code, r.headers["allow"]) == (405, "GET")


def newest_wide(n):
    return lambda e: e["event"] == "log" and e["data"].startswith(f"wide {n} ")


@pytest.mark.parametrize("protocol, catch_up", [
    ("1.1", 60),
    # Its window holds little, so what is left comes after the pauses of a
    # watcher that lost entries: each must end by itself, well before the
    # keep-alive at 15 s would resume the stream.
    ("h2c", 12),
])
def test_a_watcher_that_does_not_read_never_holds_up_capture(events_helper, protocol, catch_up):
    h = events_helper
    slow = open_stream(h.port, protocol)  # reads its head, then nothing for a while
    h.start("wide 3000 4000")
    # 12 MB: far more than the socket buffers and the window take, so its writes stall.
    h.wait_logs(lambda t: "wide 3000 " in t, timeout=30)
    got = read_until(slow, newest_wide(3000), timeout=catch_up)
    gaps = [e for e in got if e["event"] == "gap"]
    assert gaps, "no gap although the watcher fell behind by more than the ring"
    # Numbers run on without a hole the gaps do not account for.
    expected = None
    for e in got:
        if e["event"] == "gap":
            assert expected is None or number(e["id"]) - int(e["data"]) + 1 == expected, e
            expected = number(e["id"]) + 1
        elif e["event"] == "log":
            assert expected is None or number(e["id"]) == expected, e
            expected = number(e["id"]) + 1
    slow.close()


def test_each_protocol_carries_the_stream_and_its_end_at_a_service_stop(events_helper):
    h = events_helper
    h.start("lines 5")
    h.wait_logs(lambda t: "line 5\n" in t)
    streams = {p: open_stream(h.port, p) for p in ("1.1", "1.0", "h2c")}
    for protocol, s in streams.items():
        assert log_events(read_until(s, lambda e: e["data"] == "line 5")) == lines(1, 5), protocol
    assert streams["1.0"].status_line.startswith("HTTP/1.0 200")
    assert "transfer-encoding" not in streams["1.0"].headers
    assert "content-length" not in streams["h2c"].headers
    # One that does not read must not hold the stop.
    silent = socket.create_connection(("127.0.0.1", h.port))
    silent.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{h.port}\r\n\r\n".encode())
    h.start("wide 3000 4000")
    for protocol, s in streams.items():
        read_until(s, newest_wide(3000))
    began = time.monotonic()
    h.stop_service()
    took = time.monotonic() - began
    for protocol, s in streams.items():
        rest = s.until_end(timeout=15)
        assert [without_id(e) for e in rest if e["event"] != "core"] == [{"event": "end", "data": END["data"]}], \
            protocol
    assert streams["1.1"].last_chunk
    # Far below the drain bound of 10 s.
    assert took < 5, f"the stop took {took:.1f} s"
    silent.close()


def test_shutdown_ends_every_stream_with_its_final_event(events_helper):
    h = events_helper
    streams = {p: open_stream(h.port, p) for p in ("1.1", "1.0", "h2c")}
    r = httpx.post(f"http://127.0.0.1:{h.port}/shutdown")
    assert r.status_code == 200
    for protocol, s in streams.items():
        rest = s.until_end(timeout=10)
        assert [without_id(e) for e in rest if e["event"] != "core"] == [{"event": "end", "data": END["data"]}], \
            protocol
