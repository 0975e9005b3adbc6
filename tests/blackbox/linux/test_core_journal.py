"""The core's output and its starts and ends in the journal, read back from a
journal socket of the test's own: a datagram socket bound where libsystemd
sends, in a mount namespace of this test, so the host's /run stays as it is."""
import ctypes
import os
import shutil
import socket
import struct
import time

import pytest

from core_support import CORE, core_helper, wait_until  # noqa: F401

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
JOURNAL = "/run/systemd/journal"
_libc = ctypes.CDLL(None, use_errno=True)


def _check(rc, what):
    if rc != 0:
        pytest.fail(f"{what}: {os.strerror(ctypes.get_errno())}")


@pytest.fixture
def no_journal():
    """A /run/systemd of this test's own, with no journal socket in it yet."""
    _check(_libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    _check(_libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    os.makedirs("/run/systemd", exist_ok=True)
    _check(_libc.mount(b"tmpfs", b"/run/systemd", b"tmpfs", 0, b"mode=0755"), "mount tmpfs /run/systemd")
    os.mkdir(JOURNAL)


def bind_journal():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(f"{JOURNAL}/socket")
    return s


@pytest.fixture
def journal(no_journal):
    """The socket the helper's journal entries arrive at, bound before the helper starts."""
    s = bind_journal()
    yield s
    s.close()


@pytest.fixture
def journal_helper(journal, core_helper):
    return core_helper


def parse(datagram):
    """The fields of one entry of the journal's native protocol."""
    fields, at = {}, 0
    while at < len(datagram):
        end = datagram.index(b"\n", at)
        head = datagram[at:end]
        if b"=" in head:
            key, value = head.split(b"=", 1)
            at = end + 1
        else:  # KEY\n, a 64-bit little-endian size, the value, \n
            key = head
            (size,) = struct.unpack_from("<Q", datagram, end + 1)
            value = datagram[end + 9:end + 9 + size]
            at = end + 9 + size + 1
        fields[key.decode()] = value.decode("utf-8", "replace")
    return fields


def read_entries(sock, until, timeout=30.0):
    """Entries as they come, until `until(entries)` holds."""
    entries = []
    sock.settimeout(timeout)
    while not until(entries):
        entries.append(parse(sock.recv(1 << 20)))
    return entries


def messages(entries):
    return [e["MESSAGE"] for e in entries]


def test_each_line_is_an_entry_with_the_core_pid_and_run_and_the_start_and_end_are_told(journal, journal_helper):
    h = journal_helper
    assert h.start("lines 3;exit 3") == ""
    # The end is told after the lines its reader took from the pipe.
    entries = read_entries(journal, lambda es: any(m.startswith("core ended") for m in messages(es)))
    started, *lines, ended = entries
    pid = started["CORE_PID"]
    assert int(pid) > 0
    assert started["MESSAGE"] == f"core started: pid {pid}, run {started['CORE_RUN']}, {CORE}"
    assert started["PRIORITY"] == "4"
    assert [e["MESSAGE"] for e in lines] == ["line 1", "line 2", "line 3"]
    for e in entries:
        assert (e["SYSLOG_IDENTIFIER"], e["CORE_PID"], e["CORE_RUN"]) == ("mirondel-core", pid, started["CORE_RUN"])
    assert {e["PRIORITY"] for e in lines} == {"6"}
    # A failure nobody asked for is an error, with its story.
    assert ended["PRIORITY"] == "3"
    story = ended["MESSAGE"]
    assert story.startswith(f"core ended: pid {pid}, run {started['CORE_RUN']}, exit code 3, not asked for, started ")
    assert story.endswith("; last lines: | line 1 | line 2 | line 3")


def test_a_child_that_holds_the_pipe_delays_the_end_only_to_its_bound(journal, journal_helper):
    h = journal_helper
    # The child sleeps a minute with the core's standard error open: the end
    # is told at the bound, with the lines read by then, not once it closes.
    assert h.start("lines 2;child 60000;exit 0") == ""
    entries = read_entries(journal, lambda es: any(m.startswith("core ended") for m in messages(es)))
    child = next(m for m in messages(entries) if m.startswith("child "))
    assert entries[-1]["MESSAGE"].endswith(f"; last lines: | line 1 | line 2 | {child}"), entries[-1]
    h.stop()


def test_a_signal_a_restart_and_a_stop_are_told_apart(journal, journal_helper, tmp_path):
    h = journal_helper
    counter = tmp_path / "count"
    assert h.start(f"count {counter} 1;sleep 60000", restart="on-failure") == ""
    entries = read_entries(journal, lambda es: any(m.startswith("core restarted") for m in messages(es)))
    ms = messages(entries)
    first_run = entries[0]["CORE_RUN"]
    [ended] = [e for e in entries if e["MESSAGE"].startswith("core ended")]
    assert "exit code 3, not asked for" in ended["MESSAGE"]
    [pause] = [e for e in entries if e["MESSAGE"].startswith("core restarts in ")]
    assert pause["MESSAGE"] == "core restarts in 1000 ms (restart 1)"
    assert pause["PRIORITY"] == "4"
    assert ms.index(pause["MESSAGE"]) > ms.index(ended["MESSAGE"])
    restarted = entries[-1]
    assert int(restarted["CORE_RUN"]) == int(first_run) + 1
    assert restarted["PRIORITY"] == "4"
    # The second run does not fail; it is stopped, which is asked for.
    wait_until(lambda: "count 2 " in h.logs())
    h.stop()
    stopped = read_entries(journal, lambda es: any(m.startswith("core ended") for m in messages(es)))[-1]
    assert stopped["MESSAGE"].startswith(f"core ended: pid {restarted['CORE_PID']}")
    assert ", asked for (stop)" in stopped["MESSAGE"]
    assert stopped["PRIORITY"] == "4"

    assert h.start("segv") == ""
    entries = read_entries(journal, lambda es: any(m.startswith("core ended") for m in messages(es)))
    assert ", signal 11, not asked for" in entries[-1]["MESSAGE"]


def test_a_file_replaced_between_runs_is_told_as_a_give_up(journal, journal_helper, tmp_path):
    h = journal_helper
    core = tmp_path / "core"
    shutil.copy(CORE, core)
    assert h.start("exit 3", path=core, restart="always") == ""
    read_entries(journal, lambda es: any(m.startswith("core restarts in") for m in messages(es)))
    other = tmp_path / "other"
    shutil.copy(shutil.which("true"), other)
    other.rename(core)
    entries = read_entries(journal, lambda es: any(m.startswith("core not restarted") for m in messages(es)))
    gave_up = entries[-1]
    assert gave_up["PRIORITY"] == "3"
    assert "The SHA256 hash of the program requesting execution is: " in gave_up["MESSAGE"]


def test_a_stalled_journal_slows_no_capture_and_the_drops_are_counted(journal, journal_helper):
    h = journal_helper
    # A receive queue the flood fills at once: the helper's sends then block.
    journal.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    total = 200000
    assert h.start(f"lines {total}") == ""
    # Every line reaches the ring while nothing is read from the journal.
    h.wait_logs(lambda t: t.endswith(f"line {total}\n"), timeout=60)
    # The count comes once the sink has caught up, after the end that was queued.
    entries = read_entries(journal, lambda es: any("dropped" in m for m in messages(es)))
    told = entries[-1]
    assert any(m.startswith("core ended") for m in messages(entries))
    assert told["PRIORITY"] == "4"
    dropped = int(told["MESSAGE"].split()[1])
    assert told["MESSAGE"] == f"helper: {dropped} lines of the core's output dropped: the log was busy"
    assert dropped > 0
    # Nothing lost without a count: each line was sent in order or counted.
    sent = [int(e["MESSAGE"].split()[1]) for e in entries if e.get("PRIORITY") == "6"]
    assert len(sent) + dropped == total
    assert sent == sorted(sent) and sent[0] == 1


def test_a_journal_that_comes_after_the_helper_is_found(no_journal, core_helper):
    h = core_helper
    started = time.monotonic()
    journal = bind_journal()
    try:
        # The helper looks again at most every 3 s from its look at the start,
        # which came before this: a line after that finds the socket.
        time.sleep(max(0.0, 3.2 - (time.monotonic() - started)))
        assert h.start("lines 3;exit 0") == ""
        entries = read_entries(journal, lambda es: "line 3" in messages(es), timeout=15)
    finally:
        journal.close()
    assert messages(entries)[0].startswith("core started: pid ")
    assert [m for m in messages(entries) if m.startswith("line ")] == ["line 1", "line 2", "line 3"]
