"""GET /status through the real helper: the document against its schema.
Both suites run these (`from shared.status import *`) with a `status_helper`
fixture of their own: `port`, `url(path)`, `start(script, restart=...)`,
`stop()` and `wait_logs(predicate)`."""
import json
import re

import httpx

# field -> type, a tuple of types, or a nested table; None in a tuple: null allowed.
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
ENTRY_ID = re.compile(r"[0-9a-f]{16}-[0-9]+")
END = {
    "run": int, "pid": int, "exit_code": (int, None), "exit_code_hex": (str, None), "signal": (int, None),
    "asked": str, "started": TIME, "ended": TIME, "run_time_ms": int, "last_lines": [str],
}
SCHEMA = {
    "helper": {"version": str, "pid": int, "port": int, "started": TIME},
    "core": {
        "state": str, "pid": (int, None), "path": (str, None), "started": (TIME, None), "run": (int, None),
        "restarts": int, "policy": (str, None), "next_restart_in_ms": (int, None), "exit_code": (int, None),
        "signal": (int, None),
    },
    "ends": [END],
    "log": {"run_epoch": re.compile(r"[0-9a-f]{16}"), "first_id": (ENTRY_ID, None), "last_id": (ENTRY_ID, None)},
    "watchers": int,
}


def check(value, schema, where="status"):
    """Every field the schema names, of its type, and no other."""
    if isinstance(schema, dict):
        assert isinstance(value, dict), where
        assert set(value) == set(schema), (where, sorted(value), sorted(schema))
        for k, s in schema.items():
            check(value[k], s, f"{where}.{k}")
    elif isinstance(schema, list):
        assert isinstance(value, list), where
        for i, v in enumerate(value):
            check(v, schema[0], f"{where}[{i}]")
    elif isinstance(schema, tuple):
        if value is None:
            assert None in schema, where
        else:
            check(value, next(s for s in schema if s is not None), where)
    elif isinstance(schema, re.Pattern):
        assert isinstance(value, str) and schema.fullmatch(value), (where, value)
    else:
        # bool is an int to Python; no field here is one.
        assert isinstance(value, schema) and not isinstance(value, bool), (where, value)


def status(h):
    r = httpx.get(h.url("/status"))
    assert (r.status_code, r.headers["content-type"], r.headers["cache-control"]) == (
        200, "application/json", "no-store")
    doc = json.loads(r.content)
    check(doc, SCHEMA)
    return doc


def test_status_with_no_core_and_with_one_running(status_helper):
    h = status_helper
    doc = status(h)
    assert doc["helper"]["port"] == h.port
    assert doc["core"] == {
        "state": "none", "pid": None, "path": None, "started": None, "run": None, "restarts": 0, "policy": None,
        "next_restart_in_ms": None, "exit_code": None, "signal": None,
    }
    assert (doc["ends"], doc["log"]["first_id"], doc["log"]["last_id"], doc["watchers"]) == ([], None, None, 0)

    assert h.start("lines 2;sleep 60000") == ""
    h.wait_logs(lambda t: "line 2\n" in t)
    doc = status(h)
    core = doc["core"]
    assert (core["state"], core["run"], core["policy"], core["restarts"]) == ("running", 1, "no", 0)
    assert core["path"] == h.core_path and core["pid"] > 0
    epoch = doc["log"]["run_epoch"]
    assert (doc["log"]["first_id"], doc["log"]["last_id"]) == (f"{epoch}-1", f"{epoch}-2")
    h.stop()
    doc = status(h)
    assert doc["core"]["state"] == "none"
    [end] = doc["ends"]
    assert (end["run"], end["pid"], end["asked"]) == (1, core["pid"], "stop")
