"""The restart policy through the real helper. Both suites run these (`from
shared.restarts import *`) with a `restart_helper` fixture of their own:
`port`, `start(script, restart=...)`, `stop()`, `logs()`, `wait_logs(predicate)`,
`ping_state()` (the core-* header fields of a ping) and `scratch(name)` (a
file's name for the core, and its path here): restart_client gives the last three."""
import json

import httpx

from .events import read_until
from .sse import Http1Stream

STATE_HEADERS = ("core-state", "core-pid", "core-exit-code", "core-signal")


def restart_client(c, url, port, digest, scratch):
    """The core suite's client `c` with what these cases need of it beyond:
    the helper at `url(path)` on `port`, its ping naming `digest`."""
    c.port = port

    def ping_state():
        r = httpx.get(url("/ping"))
        assert (r.status_code, r.text) == (200, digest)
        return {k: r.headers[k] for k in STATE_HEADERS if k in r.headers}

    c.ping_state = ping_state
    c.scratch = scratch
    return c


def core_states(events):
    return [json.loads(e["data"]) for e in events if e["event"] == "core"]


def policy_states(states):
    """The states the policy moves through; an `exited` that a quick core
    shows before its policy has decided is left out."""
    return [s for s in states if s["state"] != "exited"]


def count_lines(logs):
    """(K, MS) of each `count K at MS` line the runs wrote."""
    return [tuple(int(w) for w in line.split()[1::2]) for line in logs.split("\n") if line.startswith("count ")]


def test_a_core_that_fails_three_times_is_restarted_with_the_backoff(restart_helper):
    h = restart_helper
    counter, _ = h.scratch("count")
    s = Http1Stream(h.port)
    assert h.start(f"count {counter} 3;sleep 60000", restart="on-failure") == ""
    got = core_states(read_until(s, lambda e: e["event"] == "core" and '"restarts":3' in e["data"], timeout=60))
    got += core_states(read_until(s, lambda e: e["event"] == "core" and '"running"' in e["data"], timeout=60))
    states = policy_states(got)
    assert [x["state"] for x in states] == ["running", "restarting"] * 3 + ["running"], got
    assert [(x["in_ms"], x["restarts"]) for x in states if x["state"] == "restarting"] == [
        (1000, 1),
        (2000, 2),
        (4000, 3),
    ]
    assert len({x["pid"] for x in states if x["state"] == "running"}) == 4
    runs = count_lines(h.wait_logs(lambda t: "count 4 " in t))
    assert [k for k, _ in runs] == [1, 2, 3, 4]
    # Each run began no sooner than the pause the helper announced after the one before.
    for (_, began), (_, next_began), pause in zip(runs, runs[1:], (1000, 2000, 4000)):
        assert next_began - began >= pause, runs
    assert h.ping_state()["core-state"] == "running"
    s.close()


def test_a_crash_loop_ends_in_failed(restart_helper):
    h = restart_helper
    s = Http1Stream(h.port)
    assert h.start("lines 1;exit 3", restart="always") == ""
    got = core_states(read_until(s, lambda e: e["event"] == "core" and '"failed"' in e["data"], timeout=60))
    states = policy_states(got)
    assert [x.get("in_ms") for x in states if x["state"] == "restarting"] == [1000, 2000, 4000, 8000], got
    assert states[-1] == {"state": "failed", "restarts": 4}
    state = h.ping_state()
    assert (state["core-state"], state["core-exit-code"]) == ("failed", "3")
    assert h.logs().count("line 1\n") == 5
    # A stop takes it back to none.
    h.stop()
    assert h.ping_state() == {"core-state": "none"}
    s.close()
