"""What a start request may make the helper do with the file it names, when
the caller is any local user: learn a digest, hold up writers, open special
files, run a core from a folder that others can change."""
import collections
import concurrent.futures
import contextlib
import hashlib
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

from core_support import CORE, core_helper, wait_until  # noqa: F401
from shared.cases import DIGEST_SHOWN_BY_MODE, REFUSAL, entries
from shared.events import log_events, read_until
from shared.sse import Http1Stream
from shared.procfs import alive

NOBODY = 65534
# A member of the file's group is judged by the group's bits alone: 0604 keeps
# the file from them. (Windows has no such class: the shared table.)
DIGEST_SHOWN_BY_MODE_LINUX = [(mode, shown and mode & 0o040 != 0) for mode, shown in DIGEST_SHOWN_BY_MODE]


def kernel_wait(tid):
    """Where a thread of this process sleeps in the kernel ('' once it runs or ended)."""
    try:
        with open(f"/proc/self/task/{tid}/wchan") as f:
            return f.read().strip()
    except OSError:
        return ""


def test_the_refusal_shows_a_digest_only_for_files_every_user_may_read(core_helper, tmp_path):
    c = core_helper
    expected = c.ping()
    content = b"a file of root's\n"
    found = hashlib.sha256(content).hexdigest()
    for mode, shown in DIGEST_SHOWN_BY_MODE_LINUX:
        f = tmp_path / f"file-{mode:o}"
        f.write_bytes(content)
        os.chmod(f, mode)
        assert c.start("argv", path=f) == REFUSAL.format(found if shown else "", expected), oct(mode)
    assert c.logs() == ""


def helper_holds(helper_pid, path):
    """The helper has `path` open (it is hashing it)."""
    fd_dir = f"/proc/{helper_pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(f"{fd_dir}/{fd}") == str(path):
                return True
        except OSError:
            pass
    return False


def lease_on(path):
    """Some process holds a lease on the file (the kernel's /proc/locks)."""
    ino = os.stat(path).st_ino
    with open("/proc/locks") as f:
        return any(line.split()[1] == "LEASE" and line.split()[5].endswith(f":{ino}") for line in f)


@pytest.mark.parametrize("mode, leased", [(0o600, False), (0o644, False), (0o755, True)])
def test_writers_are_held_up_only_for_a_file_the_helper_may_run(core_helper, tmp_path, mode, leased):
    """A sparse file large enough to keep the helper hashing for a while; a
    writer that tries to open it meanwhile is told at once (non-blocking)
    whether it would have had to wait for the helper's lease."""
    c = core_helper
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(1 << 30)
    os.chmod(big, mode)
    replies = []
    start = threading.Thread(target=lambda: replies.append(c.start("argv", path=big, timeout=600)))
    start.start()
    outcomes, leases = [], []
    try:
        # A probe before the lease is in place would itself keep the lease from being taken.
        held = (lambda: lease_on(big)) if leased else (lambda: helper_holds(c.h.pid, big))
        assert wait_until(lambda: held() or replies), "the helper never opened the file"
        while helper_holds(c.h.pid, big) and "would wait" not in outcomes:
            leases.append(lease_on(big))
            try:
                os.close(os.open(big, os.O_WRONLY | os.O_NONBLOCK))
                outcomes.append("open")
            except BlockingIOError:
                outcomes.append("would wait")
            time.sleep(0.05)
    finally:
        start.join()
    expected = c.ping()
    if leased:
        assert "would wait" in outcomes
        # The writer's attempt broke the lease: what was hashed is not trusted.
        assert replies == [REFUSAL.format("", expected)]
    else:
        assert outcomes and set(outcomes) == {"open"} and not any(leases)
        # Hashed to the end undisturbed; the digest is shown only when everyone may read the file.
        shown = re.fullmatch(REFUSAL.format("([0-9a-f]{64}|)", expected).replace(".", r"\."), replies[0])
        assert shown, replies
        assert (shown.group(1) != "") == bool(mode & 0o004)


def test_a_fifo_or_device_is_refused_without_being_opened(core_helper, tmp_path):
    c = core_helper
    expected = c.ping()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer_tid, returned = [], []

    def writer():
        writer_tid.append(threading.get_native_id())
        with open(fifo, "wb"):  # blocks until a reader opens the FIFO
            returned.append(True)

    t = threading.Thread(target=writer)
    t.start()
    assert wait_until(lambda: writer_tid and kernel_wait(writer_tid[0]) == "wait_for_partner")
    for special in [fifo, "/dev/null", "/dev/zero", "/dev/urandom", tmp_path]:
        assert c.start("argv", path=special) == REFUSAL.format("", expected), special
    # A writer released by a reader is runnable at once, no longer waiting in the kernel.
    assert kernel_wait(writer_tid[0]) == "wait_for_partner" and not returned
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    t.join()
    os.close(reader)
    assert c.logs() == ""


def place_core(base, chain):
    """Builds folders (names ending in '/') and the core file below `base`,
    each with (name, mode, owner); returns the core's path."""
    p = base
    for name, mode, owner in chain:
        p = p / name.rstrip("/")
        if name.endswith("/"):
            p.mkdir()
        else:
            shutil.copyfile(CORE, p)
        os.chown(p, owner, 0)
        os.chmod(p, mode)
    return p


FOLDER_CASES = [
    ("root's folder", [("a/", 0o755, 0), ("core", 0o755, 0)], ""),
    ("folder others may write", [("a/", 0o777, 0), ("core", 0o755, 0)],
     "the core's folder {}/a is writable by other users"),
    ("folder its group may write", [("a/", 0o775, 0), ("core", 0o755, 0)],
     "the core's folder {}/a is writable by other users"),
    ("a user's folder", [("a/", 0o755, NOBODY), ("core", 0o755, 0)],
     "the core's folder {}/a is not owned by root"),
    ("higher folder others may write", [("a/", 0o777, 0), ("b/", 0o755, 0), ("core", 0o755, 0)],
     "the core's folder {}/a is writable by other users"),
    ("root's folder under a sticky one", [("tmp/", 0o1777, 0), ("b/", 0o755, 0), ("core", 0o755, 0)], ""),
    ("a user's folder under a sticky one", [("tmp/", 0o1777, 0), ("b/", 0o755, NOBODY), ("core", 0o755, 0)],
     "the core's folder {}/tmp/b is not owned by root"),
    ("a user's core under a sticky folder", [("tmp/", 0o1777, 0), ("core", 0o755, NOBODY)],
     "the core file {}/tmp/core is not owned by root"),
    ("core others may write", [("a/", 0o755, 0), ("core", 0o757, 0)],
     "the core file {}/a/core is writable by other users"),
]


@pytest.mark.parametrize("chain, fault", [c[1:] for c in FOLDER_CASES], ids=[c[0] for c in FOLDER_CASES])
def test_the_core_runs_only_from_folders_no_other_user_can_change(core_helper, tmp_path, chain, fault):
    c = core_helper
    assert c.start("sleep 60000") == ""
    [former] = wait_until(c.cores)
    core = place_core(tmp_path, chain)
    reply = c.start("lines 1;sleep 60000", path=core)
    if not fault:
        assert reply == ""
        assert c.wait_logs(lambda t: t == "line 1\n")
    else:
        text = fault.format(tmp_path)
        # Answered and logged as a launch error; the former core is stopped, as for any launch error.
        assert (reply, c.logs()) == (text, text + "\n")
        assert c.cores() == []
    assert not alive(former)


def test_through_symbolic_links_the_real_folders_count(core_helper, tmp_path):
    c = core_helper
    safe = place_core(tmp_path, [("safe/", 0o755, 0), ("core", 0o755, 0)])
    exposed = place_core(tmp_path, [("open/", 0o777, 0), ("core", 0o755, 0)])
    (tmp_path / "writable").mkdir()
    os.chmod(tmp_path / "writable", 0o777)
    (tmp_path / "writable" / "to-safe").symlink_to(safe.parent)
    (tmp_path / "to-open").symlink_to(exposed.parent)
    (tmp_path / "safe" / "core-link").symlink_to(exposed)
    fault = f"the core's folder {tmp_path}/open is writable by other users"
    cases = [
        (tmp_path / "writable" / "to-safe" / "core", ""),  # the link only chose the file; the file lies safe
        (tmp_path / "to-open" / "core", fault),
        (tmp_path / "safe" / "core-link", fault),
    ]
    for path, expected in cases:
        assert c.start("argv", path=path) == expected, path
    assert c.logs().count(fault + "\n") == 2


def test_a_launch_error_shows_the_clients_path_as_one_escaped_entry(core_helper, tmp_path):
    c = core_helper
    s = Http1Stream(c.h.port)
    folder = tmp_path / "a\n\x1b[2Jline 1\x7f\x85"
    core = place_core(tmp_path, [(folder.name + "/", 0o777, 0), ("core", 0o755, 0)])
    reply = c.start("argv", path=core)
    # The client is told its own path as it gave it.
    assert reply == f"the core's folder {folder} is writable by other users"
    shown = f"the core's folder {tmp_path}/a\\n\\x1b[2Jline 1\\x7f\\u0085 is writable by other users"
    assert c.logs() == shown + "\n"
    got = read_until(s, lambda e: e["event"] == "log")
    assert [data for _, data in log_events(got)] == [shown]
    s.close()


def test_failed_starts_never_push_the_cores_lines_out(core_helper, tmp_path):
    c = core_helper
    assert c.start("lines 30;sleep 60000") == ""
    assert c.wait_logs(lambda t: t.endswith("line 30\n"))
    not_executable = tmp_path / "core"
    shutil.copy(CORE, not_executable)
    os.chmod(not_executable, 0o600)
    for _ in range(100):
        assert c.start("argv", path=not_executable) == "Permission denied (os error 13)"
    error = "Permission denied (os error 13)"
    assert entries(c.logs()) == [f"line {i}" for i in range(1, 31)] + [error] * 10
    # And the core's lines that come after them take the room the errors left.
    assert c.start("lines 80;sleep 60000") == ""
    assert c.wait_logs(lambda t: t.endswith("line 80\n"))
    assert entries(c.logs()) == [f"line {i}" for i in range(21, 31)] + [error] * 10 + [f"line {i}" for i in range(1, 81)]


@contextlib.contextmanager
def tracefs(where):
    """The kernel's tracing file system mounted at `where`, or None where this system does not allow it."""
    where.mkdir()
    # Its root searchable by everyone, as /proc and /sys are: the helper names
    # the fault of a file only to callers who could reach it themselves.
    mounted = subprocess.run(["mount", "-t", "tracefs", "-o", "mode=0755", "nodev", str(where)],
                             capture_output=True).returncode == 0
    try:
        yield where if mounted else None
    finally:
        if mounted:
            subprocess.run(["umount", "-l", str(where)], check=True)


def test_files_the_kernel_makes_up_are_never_read(core_helper, tmp_path):
    """A pseudo-file is root's regular file in root's folders; reading some of
    them blocks until the kernel has something to say, and takes it from its
    reader. More such requests at once than the helper has hashing threads
    are each answered at once with a launch error naming the file system, and
    a genuine start after them runs."""
    c = core_helper
    with tracefs(tmp_path / "tracing") as tracing:
        blocking = ["/proc/kmsg"] + ([str(tracing / "trace_pipe")] if tracing else [])
        other = ["/proc/self/status", "/sys/kernel/uevent_seqnum"] + ([str(tracing / "README")] if tracing else [])
        kinds = {"/proc": "proc", "/sys": "sysfs", str(tracing): "tracefs"}
        fault = "the core file {} is on a file system of type {}, not on a local disk or memory file system"
        expected = {p: fault.format(p, next(k for root, k in kinds.items() if p.startswith(root + "/")))
                    for p in blocking + other}
        requests = [p for p in blocking for _ in range(2 * os.cpu_count() + 2)] + other
        with concurrent.futures.ThreadPoolExecutor(len(requests)) as pool:
            replies = list(pool.map(lambda p: (p, c.start("argv", path=p, timeout=20)), requests))
        assert replies == [(p, expected[p]) for p in requests]
        # Nothing of them is held open, and the core is started at once.
        assert not any(helper_holds(c.h.pid, p) for p in blocking + other)
        assert c.start("lines 1;sleep 60000", timeout=10) == ""
        logged = entries(c.wait_logs(lambda t: t.endswith("line 1\n")))
        # The ring keeps the newest 10 launch errors, whichever of these came last.
        assert logged[-1] == "line 1" and len(logged) == 1 + min(len(requests), 10)
        assert collections.Counter(logged[:-1]) <= collections.Counter(expected[p] for p in requests)
