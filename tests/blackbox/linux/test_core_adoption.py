"""A helper that starts while a core of an earlier helper of the service still
runs takes it over: from the cores' cgroup, the core's standard error from the
service manager's descriptor store (devsm keeps one as systemd does)."""
import fcntl
import os
import signal
import struct
import subprocess
import termios

import httpx
import pytest

from core_support import CORE, TEST_HELPER, Client, wait_until
from shared.cases import entries
from shared.procfs import identity, running

STATE_HEADERS = ("core-state", "core-pid", "core-exit-code")


def core_state(c):
    r = httpx.get(c.h.url("/ping"))
    assert r.status_code == 200
    return {k: r.headers[k] for k in STATE_HEADERS if k in r.headers}


def cores_cgroup(h):
    return os.path.join(h.sm.cgroup, "core")


def members(h):
    with open(os.path.join(cores_cgroup(h), "cgroup.procs")) as f:
        return sorted(int(line) for line in f.read().split())


def unread_bytes(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def delegated_helper(start_helper):
    h = start_helper(TEST_HELPER)
    if h.sm.cgroup is None:
        pytest.skip("the host gives no cgroup v2 folder to delegate")
    return h, Client(h)


def start_core(c, script, expected):
    """Starts the core and returns the identities of the processes its first
    `expected` log entries name ("pid N", "child N")."""
    assert c.start(script) == ""
    logs = entries(c.wait_logs(lambda t: len(entries(t)) == expected))
    return [identity(int(e.split()[1])) for e in logs]


def kill_all(processes):
    for pid, _ in processes:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["restart", "crash"])
def test_the_next_helper_takes_over_the_core_and_reads_on(start_helper, tmp_path, sig):
    h, c = delegated_helper(start_helper)
    go = tmp_path / "go"
    child, core = start_core(c, f"child 60000;pid;await {go};lines 3;sleep 60000", 2)
    written = b"line 1\nline 2\nline 3\n"

    def while_down():
        # The core writes while no helper runs; the store holds the pipe.
        [stored] = h.sm.stored("core-stderr")
        go.touch()
        assert wait_until(lambda: unread_bytes(stored) == len(written))

    try:
        h.restart(sig, while_down=while_down)
        assert running(core) and running(child)
        assert core_state(c) == {"core-state": "running", "core-pid": str(core[0])}
        assert c.wait_logs(lambda t: entries(t) == ["line 1", "line 2", "line 3"])

        # A start replaces it: one core and nothing of the former is left.
        [new] = start_core(c, "pid;sleep 60000", 4)[3:]
        assert not running(core) and not running(child)
        assert members(h) == [new[0]]
        assert core_state(c) == {"core-state": "running", "core-pid": str(new[0])}

        # Taken over again, once more from a helper that never launched it.
        h.restart(sig)
        assert core_state(c) == {"core-state": "running", "core-pid": str(new[0])}
        c.stop()
        assert not running(new) and members(h) == []
        assert core_state(c) == {"core-state": "none"}
        h.restart()
        assert core_state(c) == {"core-state": "none"}
        # Nothing was kept for a stopped core.
        assert h.sm.stored("core-stderr") == []
    finally:
        kill_all([core, child])


def test_a_stop_ends_an_adopted_core_with_what_it_started(start_helper):
    h, c = delegated_helper(start_helper)
    child, core = start_core(c, "detached 60000;pid;sleep 60000", 2)
    try:
        h.restart(signal.SIGKILL)
        c.stop()
        assert not running(core) and not running(child)
        assert members(h) == []
        assert core_state(c) == {"core-state": "none"}
    finally:
        kill_all([core, child])


def test_an_adopted_core_that_ends_is_seen_without_an_exit_code(start_helper, tmp_path):
    h, c = delegated_helper(start_helper)
    go = tmp_path / "go"
    [core] = start_core(c, f"pid;await {go};exit 3", 1)
    try:
        h.restart()
        assert core_state(c)["core-state"] == "running"
        go.touch()
        # Only the parent learns how a process ended, and the core's is gone.
        assert wait_until(lambda: core_state(c) == {"core-state": "exited", "core-pid": str(core[0])})
    finally:
        kill_all([core])


@pytest.mark.parametrize("case", ["another program", "another beside the core", "what an ended core left"])
def test_nothing_but_a_core_is_adopted_and_the_rest_is_ended(start_helper, case):
    h, c = delegated_helper(start_helper)
    left = []
    try:
        if case == "what an ended core left":
            # Its child runs the core's file but leads no process group.
            assert c.start("child 60000;pid;exit 0") == ""
            child, core = [int(e.split()[1]) for e in entries(c.wait_logs(lambda t: len(entries(t)) == 2))]
            left.append(identity(child))
            assert wait_until(lambda: not os.path.exists(f"/proc/{core}"))
        else:
            if case == "another beside the core":
                left += start_core(c, "pid;sleep 60000", 1)
            # Leads a group of its own and its parent is outside: only the
            # file it runs tells it from a core.
            impostor = subprocess.Popen(["sleep", "60000"], start_new_session=True)
            left.append(identity(impostor.pid))
            with open(os.path.join(cores_cgroup(h), "cgroup.procs"), "w") as f:
                f.write(str(impostor.pid))
        h.restart()
        assert core_state(c) == {"core-state": "none"}
        assert wait_until(lambda: not any(running(p) for p in left))
        assert members(h) == []
    finally:
        kill_all(left)


def test_without_a_delegated_cgroup_no_core_is_adopted(start_helper):
    h = start_helper(TEST_HELPER, cgroup=False)
    c = Client(h)
    [core] = start_core(c, "pid;sleep 60000", 1)
    try:
        h.restart()
        assert core_state(c) == {"core-state": "none"}
        assert running(core)  # nor ended: nothing tells it from any other process
    finally:
        kill_all([core])
