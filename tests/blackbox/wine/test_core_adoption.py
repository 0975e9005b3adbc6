"""A helper started while a core of an earlier helper of the service still
runs takes it over, from the record under the service's key; a core that was
created and never resumed is ended instead, whether or not the record had
its id yet."""
import subprocess
import threading
import time

import httpx
import pytest

from shared.cases import entries

from .conftest import BUILD_DIR, SERVICE, STOPPED, WINE, ExitWatch, client, process_state, run, win_path
from .test_core import CORE, Client

CONTROL_STOP = 1
SERVICE_KEY = f"HKLM\\SYSTEM\\CurrentControlSet\\Services\\{SERVICE}"


def core_state(c):
    r = httpx.get(c.s.url("/ping"))
    assert r.status_code == 200
    return {k: r.headers[k] for k in ("core-state", "core-pid", "core-exit-code") if k in r.headers}


def restart(s):
    assert s.control(CONTROL_STOP) == 0
    s.watch(STOPPED)
    s.start()
    s.wait_listening()


def cores():
    """[pid, "running" or "suspended"] for each process of the test core."""
    # run(), not client(): no core is an answer without a line.
    lines = run(BUILD_DIR / "scm-client.exe", "cores", CORE.name).splitlines()
    return [line.split()[1:] for line in lines if line.startswith("core ")]


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if value := predicate():
            return value
        time.sleep(0.05)
    return predicate()


def test_the_next_helper_takes_over_the_core(service):
    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    c = Client(s)
    try:
        assert c.start("child 60000;pid;sleep 60000") == ""
        logs = entries(c.wait_logs(lambda t: len(entries(t)) == 2))
        child, core = [int(e.split()[1]) for e in logs]
        c.cores += [child, core]
        restart(s)
        assert core_state(c) == {"core-state": "running", "core-pid": str(core)}
        # A start replaces it: exactly one core, the new one.
        assert c.start("pid;sleep 60000") == ""
        new = c.core_pid(c.wait_logs(lambda t: t.startswith("pid ")))
        assert process_state(core) != "running" and process_state(child) != "running"
        assert cores() == [[str(new), "running"]]
        restart(s)
        assert core_state(c) == {"core-state": "running", "core-pid": str(new)}
        c.stop()
        assert cores() == []
        assert core_state(c) == {"core-state": "none"}
    finally:
        for pid in c.cores:
            if process_state(pid) == "running":
                client("kill", pid)


# The test build's holds: a launch stops there for good, as a helper ended
# there would leave it. After the creation nothing names the core but the
# launch; before the resumption it is recorded by its id.
HOLDS = ["TestHoldAfterCreate", "TestHoldBeforeResume"]


@pytest.mark.parametrize("hold", HOLDS)
def test_a_core_created_and_never_resumed_is_ended_at_the_next_start(service, hold):
    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    c = Client(s)
    run("reg", "add", SERVICE_KEY, "/v", hold, "/t", "REG_DWORD", "/d", "1", "/f")
    other = None
    try:
        def start():
            try:
                httpx.post(s.url("/start"), json={"path": win_path(CORE), "arg": "pid"}, timeout=60)
            except httpx.TransportError:
                pass  # the helper ends before it answers

        t = threading.Thread(target=start)
        t.start()
        [[pid, state]] = wait_for(lambda: cores())
        assert state == "suspended"
        # The same file, suspended as well and created after the launch
        # began, by another parent: not the helper's to end.
        other = subprocess.Popen([*WINE, str(BUILD_DIR / "scm-client.exe"), "suspend", win_path(CORE), "120000"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        created, foreign = other.stdout.readline().split()
        assert created == b"created"
        foreign = foreign.decode()
        exit = ExitWatch(s.pid)
        # The exit waits a few seconds for the creation, then goes without it.
        assert httpx.post(s.url("/shutdown")).status_code == 200
        assert exit.result() == "exited code=0"
        t.join()
        assert sorted(cores()) == sorted([[pid, "suspended"], [foreign, "suspended"]])
        run("reg", "delete", SERVICE_KEY, "/v", hold, "/f")
        s.watch(STOPPED)
        s.start()
        s.wait_listening()
        assert core_state(c) == {"core-state": "none"}
        assert cores() == [[foreign, "suspended"]]
    finally:
        run("reg", "delete", SERVICE_KEY, "/v", hold, "/f")
        if other is not None:
            other.kill()
            other.wait()
        for pid, _ in cores():
            client("kill", pid)
