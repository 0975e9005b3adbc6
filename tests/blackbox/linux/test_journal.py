"""Under systemd the helper's standard error is the journal: each line then
starts with its syslog priority, and only then."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

import httpx
import pytest

from conftest import BUILD_DIR
from devsm import ServiceManager
from shared.cases import PORTS

HELPER = BUILD_DIR / "mirondel-helper"
IN_USE = "Address already in use (os error 98)"
NO_FREE_PORT = ("helper: 127.0.0.1 上无可用端口（已试 [49890, 50090, 50190, 50290, 50390]）: " + IN_USE)


def take_port(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


def journal_stream(err, how):
    """JOURNAL_STREAM's value for the stderr file `err`: naming it, or not."""
    st = os.fstat(err.fileno())
    return {
        "unset": None,
        "matching": f"{st.st_dev}:{st.st_ino}",
        "another file": f"{st.st_dev}:{st.st_ino + 1}",
        "malformed": f"{st.st_dev}-{st.st_ino}",
    }[how]


def environment(value):
    env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
    if value is not None:
        env["JOURNAL_STREAM"] = value
    return env


def lines_of(err):
    return open(err.name, encoding="utf-8").read().splitlines()


def wait_for(err, proc, predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = lines_of(err)
        if predicate(lines) or proc.poll() is not None:
            return lines_of(err)
        time.sleep(0.02)
    return lines_of(err)


PREFIXED = {"unset": False, "matching": True, "another file": False, "malformed": False}


@pytest.mark.parametrize("how", PREFIXED)
def test_a_fallback_and_the_listening_line(how):
    holder = take_port(PORTS[0])
    with tempfile.NamedTemporaryFile() as err:
        sm = ServiceManager([str(HELPER)], stderr=err, env=environment(journal_stream(err, how)))
        try:
            lines = wait_for(err, sm.proc, lambda ls: any("listening" in line for line in ls))
            sm.stop()
            assert sm.wait(15) == 0
        finally:
            sm.close()
            holder.close()
    warning, info = ("<4>", "<6>") if PREFIXED[how] else ("", "")
    assert lines == [f"{warning}helper: bind 127.0.0.1:{PORTS[0]} — {IN_USE}",
                     f"{info}helper: listening on 127.0.0.1:{PORTS[1]}"]


@pytest.mark.parametrize("how", PREFIXED)
def test_the_575_stop(how):
    holders = [take_port(p) for p in PORTS]
    with tempfile.NamedTemporaryFile() as err:
        sm = ServiceManager([str(HELPER)], stderr=err, env=environment(journal_stream(err, how)))
        try:
            assert sm.wait(10) == 69
            lines = lines_of(err)
        finally:
            sm.close()
            for s in holders:
                s.close()
    warning, error = ("<4>", "<3>") if PREFIXED[how] else ("", "")
    assert lines == [f"{warning}helper: bind 127.0.0.1:{p} — {IN_USE}" for p in PORTS] + [
        f"{error}VelqoraHelperService failed: Service run error: " + NO_FREE_PORT]


@pytest.mark.parametrize("how", PREFIXED)
def test_the_error_line_outside_a_service_manager(how):
    with tempfile.NamedTemporaryFile() as err:
        env = environment(journal_stream(err, how))
        env.pop("NOTIFY_SOCKET", None)
        p = subprocess.run([str(HELPER)], env=env, stderr=err, stdin=subprocess.DEVNULL, timeout=10)
        lines = lines_of(err)
    assert p.returncode == 1
    assert len(lines) == 1
    assert lines[0].startswith("<3>Error: " if PREFIXED[how] else "Error: ")
    assert "1063" in lines[0]


def test_failed_launches_reach_the_journal_naming_the_caller_and_bounded(tmp_path):
    # A genuine core in a folder every user may change: a launch error each time.
    folder = tmp_path / "open"
    folder.mkdir()
    os.chmod(folder, 0o777)
    core = folder / "core"
    shutil.copyfile(BUILD_DIR / "test-core", core)
    os.chmod(core, 0o755)
    with tempfile.NamedTemporaryFile() as err:
        sm = ServiceManager([str(BUILD_DIR / "mirondel-helper-test")], stderr=err,
                            env=environment(journal_stream(err, "matching")))
        try:
            lines = wait_for(err, sm.proc, lambda ls: any("listening" in line for line in ls))
            port = int(lines[-1].rsplit(":", 1)[1])
            replies = [httpx.post(f"http://127.0.0.1:{port}/start", json={"path": str(core), "arg": "x"},
                                  timeout=30).text for _ in range(5)]
            sm.stop()
            assert sm.wait(15) == 0
            lines = lines_of(err)
        finally:
            sm.close()
    assert len(set(replies)) == 1 and "writable by other users" in replies[0], replies
    # Each report comes before its reply; three a minute, the rest counted for
    # the next one. The caller is this process, which holds the client socket.
    assert [line for line in lines if line.startswith("<3>")] == [
        f"<3>{replies[0]} (user 0, pid {os.getpid()})"] * 3, lines
