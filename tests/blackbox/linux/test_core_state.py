"""The core's life as the helper follows it: its state on every ping, reaping
when it ends, its survival of the helper, and the pidfd that keeps a stop from
reaching any other process."""
import os
import signal
import subprocess
import tempfile
import time

import httpx
import pytest

from conftest import BUILD_DIR, Helper
from devsm import ServiceManager
from core_support import TEST_HELPER, Client, core_helper, digest, CORE, wait_until  # noqa: F401
from shared.procfs import alive
from shared.wire import h2_request

STATE_HEADERS = ("core-state", "core-pid", "core-exit-code", "core-signal")


def core_state(url):
    """The core-state header fields of a ping, checking the body stays the digest."""
    r = httpx.get(url("/ping"))
    assert (r.status_code, r.text) == (200, digest(CORE))
    return {k: r.headers[k] for k in STATE_HEADERS if k in r.headers}


def test_ping_tells_whether_a_core_runs_and_how_it_ended(core_helper):
    c = core_helper
    assert core_state(c.h.url) == {"core-state": "none"}
    cases = [
        # script, signal sent from outside, the state once it has ended
        ("exit 0", None, {"core-exit-code": "0"}),
        ("lines 1;exit 3", None, {"core-exit-code": "3"}),
        ("exit 139", None, {"core-exit-code": "139"}),
        ("sleep 60000", signal.SIGTERM, {"core-exit-code": str(128 + signal.SIGTERM), "core-signal": "15"}),
        ("sleep 60000", signal.SIGKILL, {"core-exit-code": str(128 + signal.SIGKILL), "core-signal": "9"}),
        ("sleep 60000", signal.SIGSEGV, {"core-exit-code": "139", "core-signal": "11"}),
    ]
    for script, sig, how in cases:
        assert c.start(script) == ""
        pid = int(core_state(c.h.url)["core-pid"])
        if sig is not None:
            assert core_state(c.h.url) == {"core-state": "running", "core-pid": str(pid)}
            os.kill(pid, sig)
        ended = wait_until(lambda: (s := core_state(c.h.url))["core-state"] == "exited" and s)
        assert ended == {"core-state": "exited", "core-pid": str(pid), **how}, script
        c.stop()
        assert core_state(c.h.url) == {"core-state": "none"}


def test_the_core_state_over_h2c(core_helper):
    c = core_helper
    assert c.start("sleep 60000") == ""
    [pid] = wait_until(c.cores)
    status, headers, body = h2_request(c.h.port, "GET", "/ping")
    assert (status, body.decode()) == (200, digest(CORE))
    assert {k: headers[k] for k in STATE_HEADERS if k in headers} == {"core-state": "running", "core-pid": str(pid)}


def zombie_or_alive(pid):
    return os.path.exists(f"/proc/{pid}")


def test_a_core_that_ends_is_reaped_at_once_and_a_stop_then_kills_nothing(core_helper):
    c = core_helper
    for script in ["exit 0", "lines 2;exit 9"]:
        assert c.start(script) == ""
        pid = int(core_state(c.h.url)["core-pid"])
        # Not even a zombie is left, long before any stop or start.
        assert wait_until(lambda: not zombie_or_alive(pid)), f"core {pid} not reaped"
        sent = time.monotonic()
        c.stop()
        assert time.monotonic() - sent < 5
    assert c.cores() == []


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_waiters_do_not_pile_up_over_many_cores(core_helper):
    """One waiter per core: cores that end on their own, are replaced or are
    stopped leave no thread behind."""
    c = core_helper
    baseline = thread_count(c.h.pid)  # no core yet, no request running
    for _ in range(15):
        assert c.start("exit 1") == ""
        assert c.start("sleep 60000") == ""  # replaces an ended core
        assert c.start("sleep 60000") == ""  # replaces a running one
        c.stop()
    # Handler threads of the last requests may still be winding down.
    assert wait_until(lambda: thread_count(c.h.pid) <= baseline), (thread_count(c.h.pid), baseline)
    assert c.start("sleep 60000") == ""
    # The running core's waiter and output reader, and no more.
    assert wait_until(lambda: thread_count(c.h.pid) <= baseline + 2), (thread_count(c.h.pid), baseline)


def io_writes(pid):
    """Write calls the process has made, failed ones included; -1 once it is gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("syscw:"))
    except OSError:
        return -1


def test_the_core_outlives_the_helper_and_writes_on(core_helper):
    """Once the helper has gone, nobody reads the core's standard error; its
    writes must fail, not kill it."""
    c = core_helper
    assert c.start(";".join(["lines 1", "sleep 50"] * 1200)) == ""
    [core] = wait_until(c.cores)
    c.leave(core)
    assert c.wait_logs(lambda t: t.startswith("line 1\n"))
    assert httpx.post(c.h.url("/shutdown")).status_code == 200
    assert c.h.sm.wait(timeout=10) == 0
    after_exit = io_writes(core)
    assert wait_until(lambda: alive(core) and io_writes(core) >= after_exit + 5), "the core died writing"
    assert alive(core)


def ns_pid_of(outer_pid):
    """A process's number in its own (innermost) PID namespace."""
    with open(f"/proc/{outer_pid}/status") as f:
        return int(next(line for line in f if line.startswith("NSpid:")).split()[-1])


def outer_pid_of(ns_root, ns_pid):
    """The number seen from here of the process `ns_pid` in the namespace of `ns_root`."""
    ns = os.readlink(f"/proc/{ns_root}/ns/pid")
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/ns/pid") == ns and ns_pid_of(int(name)) == ns_pid:
                return int(name)
        except (OSError, StopIteration):
            continue
    return None


# The namespace's first process: starts the helper with SIGCHLD ignored, then
# reaps whatever ends in the namespace until the helper has ended.
NS_ROOT = """
import os, signal, sys
helper = os.fork()
if helper == 0:
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    os.execv(sys.argv[1], sys.argv[1:])
while True:
    pid, status = os.wait()
    if pid == helper:
        sys.exit(os.waitstatus_to_exitcode(status))
"""


class NamespacedHelper(Helper):
    """The test helper in a PID namespace of its own (where numbers can be
    handed out on purpose), started with SIGCHLD ignored as a careless parent
    might leave it."""

    def __init__(self):
        self._stderr = tempfile.TemporaryFile()
        argv = ["unshare", "--pid", "--fork", "--kill-child", "/usr/bin/python3", "-c", NS_ROOT,
                str(BUILD_DIR / TEST_HELPER)]
        self.sm = ServiceManager(argv, stderr=self._stderr)
        self.port = None

    def ns_root(self):
        with open(f"/proc/{self.sm.proc.pid}/task/{self.sm.proc.pid}/children") as f:
            return int(f.read().split()[0])

    def helper_pid(self):
        with open(f"/proc/{self.ns_root()}/task/{self.ns_root()}/children") as f:
            return int(f.read().split()[0])

    def spawn_with_number(self, wanted):
        """A sleeping process in the namespace that gets the number `wanted`, if possible."""
        script = f"echo {wanted - 1} > /proc/sys/kernel/ns_last_pid; sleep 600 >/dev/null 2>&1 & echo $!"
        out = subprocess.run(["nsenter", "-t", str(self.ns_root()), "-p", "sh", "-c", script],
                             capture_output=True, text=True, check=True).stdout
        return int(out)


def test_with_sigchld_ignored_a_stop_never_reaches_a_process_that_took_the_cores_number():
    h = NamespacedHelper()
    try:
        h.wait_listening()
        with open(f"/proc/{h.helper_pid()}/status") as f:
            ignored = int(next(line for line in f if line.startswith("SigIgn:")).split()[1], 16)
        assert ignored & (1 << (signal.SIGCHLD - 1)), "the helper did not start with SIGCHLD ignored"

        c = Client(h)
        assert c.start("exit 4") == ""
        ended = wait_until(lambda: (s := core_state(h.url))["core-state"] == "exited" and s)
        assert ended["core-exit-code"] == "4"  # not lost to the kernel's automatic reaping
        number = int(ended["core-pid"])

        # Hand the ended core's number to an unrelated process.
        for _ in range(20):
            got = h.spawn_with_number(number)
            if got == number:
                break
            os.kill(outer_pid_of(h.ns_root(), got), signal.SIGKILL)
        else:
            pytest.fail(f"could not hand out the number {number}")
        bystander = outer_pid_of(h.ns_root(), number)
        assert bystander is not None and alive(bystander)

        c.stop()
        time.sleep(0.2)
        assert alive(bystander), "the stop killed the process that took the core's number"
        assert core_state(h.url) == {"core-state": "none"}
    finally:
        h.close()
