"""The core supervisor through HTTP: verification, launch, capture, stop and
shutdown, with the test core (its first argument is a script, see
tests/core/test_core.cpp) and a helper built to run it."""
import hashlib
import os
import random
import shutil
import signal
import threading
import time

import httpx
import pytest

from core_support import CORE, TEST_HELPER, Client, core_helper, digest, wait_until  # noqa: F401
from shared.cases import ARGUMENT_CASES, REFUSAL, argv_lines, entries
from shared.procfs import alive, identity, running


def own_cgroup(pid):
    with open(f"/proc/{pid}/cgroup") as f:
        return [line.rstrip("\n")[3:] for line in f if line.startswith("0::")][0]


def test_start_captures_stop_ends_the_core(core_helper):
    c = core_helper
    assert c.ping() == digest(CORE)
    assert c.logs() == ""
    assert c.start("lines 2;stdout not captured;sleep 60000") == ""
    assert c.wait_logs(lambda t: t == "line 1\n\nline 2\n")
    [core] = c.cores()

    c.stop()
    assert not alive(core)
    assert c.cores() == []
    assert c.logs() == "line 1\n\nline 2\n"
    c.stop()


@pytest.mark.parametrize("delegated", [True, False], ids=["cgroup", "process-group"])
def test_stop_and_a_new_start_end_what_the_core_started(start_helper, delegated):
    h = start_helper(TEST_HELPER, cgroup=delegated)
    if delegated and h.sm.cgroup is None:
        pytest.skip("the host gives no cgroup v2 folder to delegate")
    c = Client(h)
    # A child that leaves the core's session escapes a process group, not a cgroup.
    steps = ["child 60000", "detached 60000"] if delegated else ["child 60000"]
    script = ";".join(steps + ["pid", "sleep 60000"])
    seen = []

    def start():
        before = len(entries(c.logs()))
        assert c.start(script) == ""
        logs = entries(c.wait_logs(lambda t: len(entries(t)) == before + len(steps) + 1))[before:]
        assert [e.split()[0] for e in logs] == [s.split()[0] for s in steps] + ["pid"]
        started = [identity(int(e.split()[1])) for e in logs]
        seen.extend(started)
        assert all(running(p) for p in started)
        return started

    def ended(processes):
        # A stop waits for a cgroup to empty; a process group's members are
        # no children of the helper, whose stop cannot wait for them.
        return not any(running(p) for p in processes) if delegated else wait_until(
            lambda: not any(running(p) for p in processes))

    try:
        first = start()
        if delegated:
            in_core = {own_cgroup(pid) for pid, _ in first}
            assert len(in_core) == 1 and in_core.pop().endswith("/core")
            assert own_cgroup(h.pid).endswith("/helper")
        second = start()
        assert ended(first)
        c.stop()
        assert ended(second)
    finally:
        for pid, _ in seen:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.mark.parametrize("delegated", [True, False], ids=["cgroup", "process-group"])
def test_a_stop_ends_what_an_ended_core_left_running(start_helper, delegated):
    h = start_helper(TEST_HELPER, cgroup=delegated)
    if delegated and h.sm.cgroup is None:
        pytest.skip("the host gives no cgroup v2 folder to delegate")
    c = Client(h)
    assert c.start("child 60000;pid") == ""
    logs = entries(c.wait_logs(lambda t: len(entries(t)) == 2))
    [child, core] = [int(e.split()[1]) for e in logs]
    try:
        orphan = identity(child)
        # The core has ended and been reaped; its child runs on.
        assert wait_until(lambda: not os.path.exists(f"/proc/{core}")) and running(orphan)
        c.stop()
        assert wait_until(lambda: not running(orphan))
    finally:
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_start_replaces_the_running_core(core_helper):
    c = core_helper
    assert c.start("pid;sleep 60000") == ""
    [first] = wait_until(c.cores)
    assert c.start("pid;sleep 60000") == ""
    [second] = c.cores()
    assert second != first and not alive(first)
    assert c.wait_logs(lambda t: t == f"pid {first}\n\npid {second}\n")


def test_refusals_leave_the_running_core_and_the_log_alone(core_helper, tmp_path):
    c = core_helper
    assert c.start("lines 1;sleep 60000") == ""
    logs = c.wait_logs(lambda t: t == "line 1\n")
    [core] = c.cores()
    expected = c.ping()

    changed = bytearray(CORE.read_bytes())
    changed[len(changed) // 2] ^= 1
    (tmp_path / "changed").write_bytes(bytes(changed))
    (tmp_path / "empty").write_bytes(b"")
    cases = [
        (tmp_path / "missing", ""),
        (tmp_path, ""),
        (tmp_path / "empty", hashlib.sha256(b"").hexdigest()),
        (tmp_path / "changed", hashlib.sha256(changed).hexdigest()),
    ]
    for path, found in cases:
        assert c.start("lines 1", path=path) == REFUSAL.format(found, expected)
    assert c.cores() == [core]
    assert c.logs() == logs


def test_the_core_under_any_name_is_accepted(core_helper, tmp_path):
    c = core_helper
    renamed = tmp_path / "some other name.bin"
    shutil.copy(CORE, renamed)
    assert c.start("argv", path=renamed) == ""
    assert c.wait_logs(lambda t: t.startswith("argc 2\n"))


def test_launch_error_is_logged_and_returned(core_helper, tmp_path):
    c = core_helper
    assert c.start("sleep 60000") == ""
    [former] = wait_until(c.cores)
    not_executable = tmp_path / "core"
    shutil.copy(CORE, not_executable)
    os.chmod(not_executable, 0o600)
    assert c.start("argv", path=not_executable) == "Permission denied (os error 13)"
    assert c.logs() == "Permission denied (os error 13)\n"
    assert not alive(former) and c.cores() == []


@pytest.mark.parametrize("arg, ipc_auth, args", ARGUMENT_CASES)
def test_arguments_arrive_exactly(core_helper, arg, ipc_auth, args):
    c = core_helper
    assert c.start(arg, ipc_auth=ipc_auth) == ""
    assert entries(c.wait_logs(lambda t: t.count("argv ") == len(args) + 1)) == argv_lines(str(CORE), args)


def test_environment_safe_paths_and_no_notify_socket(start_helper):
    # The development service manager gives the helper NOTIFY_SOCKET; the core must not see it.
    h = start_helper(TEST_HELPER, env={**os.environ, "SAFE_PATHS": "inherited", "HELPER_MARK": "kept"})
    c = Client(h)
    script = "env SAFE_PATHS;env NOTIFY_SOCKET;env HELPER_MARK"
    cases = [
        (None, "env SAFE_PATHS=inherited"),
        ("", "env SAFE_PATHS="),
        ("/home/u s;x=y", "env SAFE_PATHS=/home/u s;x=y"),
    ]
    try:
        for home_dir, safe_paths in cases:
            before = len(entries(c.logs()))
            assert c.start(script, home_dir=home_dir) == ""
            logs = c.wait_logs(lambda t: len(entries(t)) == before + 3)
            assert entries(logs)[before:] == [safe_paths, "env NOTIFY_SOCKET unset", "env HELPER_MARK=kept"]
    finally:
        c.stop()


def test_the_core_holds_only_its_standard_descriptors(core_helper):
    c = core_helper
    # Two launches: the second must not inherit the first core's pipe either.
    assert c.start("sleep 60000") == ""
    assert c.start("fds;sleep 60000") == ""
    assert c.wait_logs(lambda t: t == "fds 0 1 2\n")
    [core] = c.cores()
    assert sorted(os.listdir(f"/proc/{core}/fd")) == ["0", "1", "2"]


def test_capture_survives_invalid_utf8_and_keeps_the_last_100(core_helper):
    c = core_helper
    assert c.start("bytes 61ff620a;lines 150;sleep 60000") == ""
    logs = c.wait_logs(lambda t: t.endswith("line 150\n"))
    assert entries(logs) == [f"line {i}" for i in range(51, 151)]
    assert c.cores() != []  # writing on did not hurt it


def test_shutdown_ends_the_helper_as_failed_and_leaves_the_core_running(core_helper):
    c = core_helper
    assert c.start("sleep 60000") == ""
    [core] = wait_until(c.cores)
    c.leave(core)
    sent = time.monotonic()
    r = httpx.post(c.h.url("/shutdown"))
    assert (r.status_code, r.headers["content-type"], r.text) == (200, "text/plain; charset=utf-8", "")
    assert c.h.sm.wait(timeout=10) == 0
    assert time.monotonic() - sent >= 0.1
    # Seen to stop with a service-specific error, which a service manager
    # restarts the service after; no STOP_PENDING.
    stopped = c.h.sm.wait_for_state(1)
    assert (stopped["X_WIN32_EXIT_CODE"], stopped["X_SERVICE_SPECIFIC_EXIT_CODE"], stopped["STOPPING"]) == (
        "1066", "1223", "1")
    assert stopped["STATUS"] == "STOPPED (service-specific exit code 1223)"
    assert c.h.sm.states() == [2, 4, 1]
    assert alive(core)


def test_concurrent_starts_leave_exactly_one_core(core_helper):
    c = core_helper
    replies = []

    def start():
        replies.append(c.start("sleep 60000", timeout=120.0))

    threads = [threading.Thread(target=start) for _ in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert replies == [""] * 50
    assert len(c.cores()) == 1
    c.stop()
    assert c.cores() == []


@pytest.mark.parametrize("how", ["rename", "rewrite"])
def test_a_file_changed_while_starts_run_is_never_launched_unverified(core_helper, tmp_path, how):
    """Another program keeps taking the core's place; it must never run. The
    impostor creates the file named by its argument, which the test core
    ignores."""
    c = core_helper
    core_bytes = CORE.read_bytes()
    impostor = open(shutil.which("touch"), "rb").read()
    target = tmp_path / "core"
    marker = tmp_path / "impostor-ran"
    target.write_bytes(core_bytes)
    os.chmod(target, 0o755)
    stop = threading.Event()

    def swap():
        n = 0
        while not stop.is_set():
            content = impostor if n % 2 else core_bytes
            n += 1
            try:
                if how == "rename":
                    tmp = tmp_path / f"next-{n}"
                    tmp.write_bytes(content)
                    os.chmod(tmp, 0o755)
                    os.rename(tmp, target)
                else:
                    with open(target, "r+b") as f:
                        f.truncate(0)
                        f.write(content)
            except OSError:
                pass  # text file busy while a core runs from it
            # Short pauses let some starts find the whole core in place.
            time.sleep(random.random() * 0.01)

    writer = threading.Thread(target=swap)
    writer.start()
    outcomes = {"launched": 0, "refused": 0, "busy": 0}
    try:
        # Until both outcomes were seen a few times (or time is up).
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline and min(outcomes["launched"], outcomes["refused"]) < 5:
            reply = c.start(str(marker), path=target)
            if reply == "":
                outcomes["launched"] += 1
            elif reply.startswith("The SHA256 hash"):
                outcomes["refused"] += 1
            else:
                # A writer got in line after the check: the launch fails, nothing runs.
                assert reply == "Text file busy (os error 26)"
                outcomes["busy"] += 1
    finally:
        stop.set()
        writer.join()
    time.sleep(0.2)
    assert not marker.exists(), outcomes
    assert outcomes["launched"] > 0 and outcomes["refused"] > 0, outcomes
    assert c.ping() == digest(CORE)  # the lease-break notices did not end the helper
