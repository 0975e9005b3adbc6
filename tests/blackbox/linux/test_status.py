"""GET /status of the Linux helper: the shared cases, the states a restart
policy and a signal bring, the largest document, and the entries' origins
in the JSON event format."""
import json
import os
import signal

import httpx
import pytest

from core_support import CORE, core_helper, wait_until  # noqa: F401
from shared.events import read_until
from shared.sse import Http1Stream
from shared.status import *  # noqa: F401,F403 (the tests, shared with the Wine suite)
from shared.status import SCHEMA, TIME, check, status

# The documented bound (docs/status.md).
MAX_STATUS_BYTES = 1024 + 6 * 1024 * 1024 + 10 * (512 + 5 * (6 * 1024 + 6))


@pytest.fixture
def status_helper(core_helper):
    c = core_helper
    c.port = c.h.port
    c.url = c.h.url
    c.core_path = str(CORE)
    return c


def wait_state(h, state, timeout=60):
    return wait_until(lambda: d if (d := status(h))["core"]["state"] == state else None, timeout)


def test_status_of_an_exited_a_restarting_and_a_failed_core(status_helper):
    h = status_helper
    assert h.start("lines 1;sleep 60000") == ""
    pid = wait_state(h, "running")["core"]["pid"]
    os.kill(pid, signal.SIGSEGV)
    doc = wait_state(h, "exited")
    assert (doc["core"]["exit_code"], doc["core"]["signal"], doc["core"]["next_restart_in_ms"]) == (139, 11, None)
    assert doc["ends"][-1]["signal"] == 11 and doc["ends"][-1]["asked"] == "none"

    assert h.start("lines 1;exit 3", restart="always") == ""
    doc = wait_state(h, "restarting")
    core = doc["core"]
    assert (core["policy"], core["exit_code"], core["signal"]) == ("always", 3, None)
    assert 0 <= core["next_restart_in_ms"] <= 1000 * 2 ** (core["restarts"] - 1)
    doc = wait_state(h, "failed", timeout=90)
    core = doc["core"]
    assert (core["restarts"], core["next_restart_in_ms"], core["exit_code"]) == (4, None, 3)
    runs = [e["run"] for e in doc["ends"]]
    assert runs == sorted(runs) and runs[-5:] == list(range(runs[-1] - 4, runs[-1] + 1))
    assert doc["ends"][-1]["last_lines"] == ["line 1"]


def test_the_largest_document_stays_in_its_bound_and_escapes_every_control_character(status_helper, tmp_path):
    h = status_helper
    # The longest path a core can have here, of control characters where a name may hold them.
    folder = tmp_path
    name = "\x01\x7f\u0085\u2028" * 30  # 210 bytes
    while len(os.fsencode(folder / name / "c")) < 4000:
        folder = folder / name
    folder.mkdir(parents=True)
    for p in [folder, *folder.parents]:
        if p == tmp_path:
            break
        p.chmod(0o755)
    core = folder / "c"
    os.link(CORE, core) if os.stat(CORE).st_dev == os.stat(tmp_path).st_dev else core.write_bytes(CORE.read_bytes())
    core.chmod(0o755)
    lines = ("01" * 2000 + "0a") * 5
    # Eleven ends, each after five long lines of control characters.
    for _ in range(11):
        assert h.start(f"bytes {lines};exit 1", path=core) == ""
        wait_until(lambda: status(h)["core"]["state"] == "exited")
    r = httpx.get(h.url("/status"))
    body = r.content
    assert len(body) <= MAX_STATUS_BYTES
    assert not any(b < 0x20 or b == 0x7f for b in body)
    for raw in ("\u0085", "\u2028"):
        assert raw.encode() not in body
    doc = json.loads(body)
    check(doc, SCHEMA)
    assert doc["core"]["path"] == str(core)
    assert len(doc["ends"]) == 10
    for end in doc["ends"]:
        assert end["last_lines"] == ["\x01" * 1024 + "\u2026"] * 5


def test_json_events_carry_time_run_and_pid_and_a_new_run_is_told_apart(status_helper, tmp_path):
    h = status_helper
    assert h.start("lines 2;sleep 60000") == ""
    first = status(h)["core"]
    h.wait_logs(lambda t: "line 2\n" in t)
    assert h.start("lines 1;sleep 60000") == ""
    h.wait_logs(lambda t: t.count("line 1\n") == 2)
    second = status(h)["core"]
    plain = tmp_path / "plain"
    plain.write_bytes(CORE.read_bytes())
    plain.chmod(0o644)
    assert h.start("argv", path=plain) == "Permission denied (os error 13)"
    s = Http1Stream(h.port, path="/events?format=json")
    got = [json.loads(e["data"]) for e in read_until(s, lambda e: "os error" in e["data"]) if e["event"] == "log"]
    s.close()
    for entry in got:
        assert set(entry) == {"text", "time", "run", "pid"} and TIME.fullmatch(entry["time"])
    assert [(e["text"], e["run"], e["pid"]) for e in got[:3]] == [
        ("line 1", first["run"], first["pid"]),
        ("line 2", first["run"], first["pid"]),
        ("line 1", second["run"], second["pid"]),
    ]
    # A launch error is the helper's, under the run it would have begun.
    assert (got[3]["run"], got[3]["pid"]) == (second["run"] + 1, None)
    assert got[0]["time"] <= got[2]["time"]


@pytest.mark.parametrize("query,status_code", [("format=json", 200), ("x=1&format=json", 200), ("format=text", 400),
                                               ("format=JSON", 400), ("format", 400), ("x=format", 200)])
def test_the_format_parameter(status_helper, query, status_code):
    h = status_helper
    s = Http1Stream(h.port, path=f"/events?{query}")
    assert s.status == status_code
    s.close()


def test_status_takes_get_only_and_the_checks_of_every_route(status_helper):
    h = status_helper
    for method in ("HEAD", "POST", "PUT"):
        r = httpx.request(method, h.url("/status"))
        assert (r.status_code, r.headers["allow"]) == (405, "GET")
    r = httpx.get(h.url("/status"), headers={"Origin": "http://example.com"})
    assert (r.status_code, r.text) == (403, "Forbidden: cross-origin request")
    r = httpx.get(h.url("/status"), headers={"Sec-Fetch-Site": "cross-site"})
    assert r.status_code == 403
