"""The restart policy of the Linux helper: the shared cases, and a stop during
a pause, a file replaced between runs and a refused policy value."""
import json
import shutil
import time

import httpx
import pytest

from core_support import CORE, core_helper, digest  # noqa: F401
from shared.events import read_until
from shared.restarts import *  # noqa: F401,F403 (the tests, shared with the Wine suite)
from shared.restarts import core_states, count_lines, restart_client
from shared.sse import Http1Stream


@pytest.fixture
def restart_helper(core_helper, tmp_path):
    return restart_client(core_helper, core_helper.h.url, core_helper.h.port, digest(CORE),
                          lambda name: (str(tmp_path / name), tmp_path / name))


def test_a_stop_during_the_pause_cancels_the_restart(restart_helper):
    h = restart_helper
    counter, counter_path = h.scratch("count")
    s = Http1Stream(h.port)
    assert h.start(f"count {counter} 100", restart="on-failure") == ""
    [pending] = [x for x in core_states(read_until(s, lambda e: '"restarting"' in e["data"])) if "in_ms" in x]
    h.stop()
    assert core_states(read_until(s, lambda e: e["event"] == "core"))[-1] == {"state": "none"}
    # Past the pause the helper announced, twice over: nothing was started.
    time.sleep(2 * pending["in_ms"] / 1000)
    assert h.ping_state() == {"core-state": "none"}
    assert counter_path.read_text() == "1\n"
    assert [k for k, _ in count_lines(h.logs())] == [1]
    s.close()


def test_a_new_start_during_the_pause_ends_the_former_policy(restart_helper):
    h = restart_helper
    s = Http1Stream(h.port)
    assert h.start("exit 3", restart="always") == ""
    [pending] = [x for x in core_states(read_until(s, lambda e: '"restarting"' in e["data"])) if "in_ms" in x]
    assert h.start("lines 1;sleep 60000") == ""
    state = read_until(s, lambda e: '"running"' in e["data"])
    pid = json.loads(state[-1]["data"])["pid"]
    h.stop()
    # The new core ends as asked; the old policy's restart never comes.
    assert core_states(read_until(s, lambda e: e["event"] == "core"))[-1] == {"state": "none"}
    time.sleep(2 * pending["in_ms"] / 1000)
    assert h.ping_state() == {"core-state": "none"}
    assert pid not in h.cores()
    s.close()


def test_a_file_replaced_between_runs_is_refused_and_the_policy_ends(restart_helper, tmp_path):
    h = restart_helper
    core = tmp_path / "core"
    shutil.copy(CORE, core)
    s = Http1Stream(h.port)
    assert h.start("lines 1;exit 3", path=core, restart="always") == ""
    read_until(s, lambda e: '"restarting"' in e["data"])
    # Another program under the same name, put there as an update would.
    other = tmp_path / "other"
    shutil.copy(shutil.which("true"), other)
    other.rename(core)
    states = core_states(read_until(s, lambda e: '"failed"' in e["data"], timeout=60))
    refusal = (
        f"The SHA256 hash of the program requesting execution is: {digest(core)}. The helper program only"
        f" allows execution of applications with the SHA256 hash: {digest(CORE)}."
    )
    logs = h.wait_logs(lambda t: refusal in t)
    assert logs.endswith(refusal + "\n")
    # Refused at the first restart that came after the swap, not by the crash loop.
    assert states[-1]["state"] == "failed" and states[-1]["restarts"] < 5
    assert h.ping_state()["core-state"] == "failed"
    s.close()


@pytest.mark.parametrize("value", ["sometimes", "Always", 1])
def test_a_wrong_restart_value_is_refused_like_other_bad_members(restart_helper, value):
    h = restart_helper
    r = httpx.post(h.h.url("/start"), json={"path": str(CORE), "arg": "sleep 60000", "restart": value})
    assert r.status_code == 400
    assert r.text.startswith("Request body deserialize error: ")
    expected = "expected one of `no`, `on-failure`, `always`" if isinstance(value, str) else "expected a string"
    assert expected in r.text
    assert h.cores() == [] and h.logs() == ""
