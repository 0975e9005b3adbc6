"""The core supervisor of the Windows build under the service manager, with
the Windows test core (its first argument is a script, see
tests/core/test_core.cpp) and the helper built to run it."""
import collections
import os
import shutil
import threading
import subprocess
import time

import httpx
import pytest

from shared.cases import ARGUMENT_CASES, REFUSAL, argv_lines, entries
from shared.control_api import ControlApi

from .conftest import BUILD_DIR, WINE, ExitWatch, client, installed_test_core, kill, process_state, sha256, win_path

CORE = installed_test_core()
# Set machine-wide in the Wine prefix by scripts/wine-session.
MACHINE_SAFE_PATHS = ("Safe_Paths", "C:\\from the machine")


class Client(ControlApi):
    def __init__(self, service):
        super().__init__(service.url)
        self.s = service
        self.cores = []

    def start(self, arg, path=CORE, home_dir=None, ipc_auth=None, restart=None):
        return super().start(win_path(path), arg, home_dir, ipc_auth, restart=restart)

    def start_raw(self, name, arg):
        """A start naming `name` exactly as given."""
        return super().start(name, arg, None, None)

    def core_pid(self, logs):
        """The pid the core printed with its `pid` step; remembered for the cleanup."""
        [pid] = [int(e.split()[1]) for e in entries(logs) if e.startswith("pid ")]
        self.cores.append(pid)
        return pid


@pytest.fixture
def core_helper(service):
    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    c = Client(s)
    yield c
    for pid in c.cores:
        if process_state(pid) == "running":
            kill(pid)


def test_start_captures_stop_ends_the_core(core_helper):
    c = core_helper
    assert httpx.get(c.s.url("/ping")).text == sha256(CORE)
    assert c.start("pid;lines 2;stdout not captured;sleep 60000") == ""
    logs = c.wait_logs(lambda t: t.endswith("line 2\n"))
    pid = c.core_pid(logs)
    assert entries(logs)[1:] == ["line 1", "line 2"]

    exit = ExitWatch(pid)
    c.stop()
    assert exit.result() == "exited code=1"
    assert c.logs() == logs
    c.stop()


def test_stop_and_a_new_start_end_what_the_core_started(core_helper):
    c = core_helper
    steps = ["child", "detached", "pid"]

    def start():
        before = len(entries(c.logs()))
        assert c.start("child 60000;detached 60000;pid;sleep 60000") == ""
        logs = entries(c.wait_logs(lambda t: len(entries(t)) == before + len(steps)))[before:]
        assert [e.split()[0] for e in logs] == steps
        pids = [int(e.split()[1]) for e in logs]
        c.cores.extend(pids)
        # Held from now on: a pid that Windows gives to another is not theirs.
        return [ExitWatch(pid) for pid in pids]

    first = start()
    second = start()
    assert [w.result() for w in first] == ["exited code=1"] * len(steps)
    c.stop()
    assert [w.result() for w in second] == ["exited code=1"] * len(steps)


def test_refusals(core_helper, tmp_path):
    c = core_helper
    expected = sha256(CORE)
    changed = bytearray(CORE.read_bytes())
    changed[len(changed) // 2] ^= 1
    (tmp_path / "changed.exe").write_bytes(bytes(changed))
    cases = [
        (tmp_path / "missing.exe", ""),
        (tmp_path, ""),
        (tmp_path / "changed.exe", sha256(tmp_path / "changed.exe")),
    ]
    for path, found in cases:
        assert c.start("argv", path=path) == REFUSAL.format(found, expected)
    assert c.logs() == ""


def test_a_file_held_open_for_writing_is_refused(core_helper, protected_dir):
    """The verified file must not change before it runs: a file that another
    process may write to is not accepted at all."""
    c = core_helper
    core = protected_dir / "core.exe"
    shutil.copy(CORE, core)
    holder = subprocess.Popen([*WINE, str(BUILD_DIR / "scm-client.exe"), "hold", win_path(core), "60000"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == b"held"
        assert c.start("argv", path=core) == REFUSAL.format("", sha256(CORE))
    finally:
        holder.kill()
        holder.wait()
    # Once the writer has gone the same file runs.
    assert c.start("pid;sleep 60000", path=core) == ""
    c.core_pid(c.wait_logs(lambda t: t.startswith("pid ")))


def test_names_outside_the_file_system_are_refused_without_opening_them(core_helper):
    """A pipe that anyone may create, a device or a share is never opened:
    the helper would connect out with its own rights."""
    c = core_helper
    pipe = "\\\\.\\pipe\\core-impostor"
    server = subprocess.Popen([*WINE, str(BUILD_DIR / "scm-client.exe"), "pipe", pipe], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        assert server.stdout.readline().strip() == b"listening"
        names = [pipe, "\\\\?\\pipe\\core-impostor", "\\\\.\\GLOBALROOT\\Device\\NamedPipe\\core-impostor",
                 "\\\\?\\GLOBALROOT\\Device\\Null", "NUL", "CON", "C:\\windows\\com1.exe", "\\\\.\\NUL",
                 "\\\\127.0.0.1\\c$\\windows\\notepad.exe", "\\\\?\\UNC\\127.0.0.1\\c$\\windows\\notepad.exe"]
        for name in names:
            assert c.start_raw(name, "argv") == REFUSAL.format("", sha256(CORE)), name
        out, _ = server.communicate(b"done\n", timeout=30)
    finally:
        server.kill()
        server.wait()
    assert out.decode().split() == ["no", "client"]
    assert c.logs() == ""


@pytest.mark.parametrize("link_folder", ["protected", "others may change"])
def test_a_start_through_a_flipping_link_runs_only_the_verified_file(core_helper, protected_dir, tmp_path,
                                                                      link_folder):
    """The name is looked up once: a folder link re-pointed between the check
    and the launch never gets another program run. A link in a folder that
    others may change gets no core run at all (on Windows the walk refuses
    the link; Wine shows a Unix link as a folder, which fails the location
    rule there)."""
    c = core_helper
    (protected_dir / "genuine").mkdir()
    shutil.copy(CORE, protected_dir / "genuine" / "core.exe")
    (tmp_path / "foreign").mkdir()
    shutil.copy(BUILD_DIR / "foreign-core.exe", tmp_path / "foreign" / "core.exe")
    base = protected_dir if link_folder == "protected" else tmp_path
    link, spare = base / "link", base / "link.next"
    targets = [protected_dir / "genuine", tmp_path / "foreign"]
    os.symlink(targets[0], link)
    stop = threading.Event()

    def flip():
        i = 0
        while not stop.is_set():
            i += 1
            os.symlink(targets[i % 2], spare)
            os.replace(spare, link)
            time.sleep(0.0005)

    flipper = threading.Thread(target=flip)
    flipper.start()
    outcomes = collections.Counter()
    try:
        for i in range(200):
            mark = f"genuine {i}"
            reply = c.start_raw(win_path(link / "core.exe", resolve=False), f"bytes {(mark + chr(10)).encode().hex()}")
            if reply.startswith("The SHA256 hash"):
                outcomes["refused"] += 1  # the link named the foreign folder when opened
                continue
            if reply:
                outcomes["launch error"] += 1  # the image was not the verified file
                continue
            logs = c.wait_logs(lambda t: mark in entries(t) or "foreign program ran" in entries(t))
            assert "foreign program ran" not in entries(logs), (i, outcomes)
            outcomes["genuine"] += 1
    finally:
        stop.set()
        flipper.join()
    if link_folder == "protected":
        assert outcomes["genuine"] >= 20, outcomes  # the race was run, not just refused
    else:
        assert outcomes["genuine"] == 0, outcomes


def run_cases(c, cases, script, done):
    """Runs each start on the one helper; the entries each launch added."""
    for case, start_args in cases:
        before = len(entries(c.logs()))
        assert c.start(script(case), **start_args) == ""
        logs = c.wait_logs(lambda t: done(case, entries(t)[before:]))
        yield case, entries(logs)[before:]


def test_arguments_arrive_exactly(core_helper):
    cases = ARGUMENT_CASES + [  # and what Windows' quoting must carry through
        ("argv", "C:\\Program Files\\x\\", ["argv", "C:\\Program Files\\x\\"]),
        ("argv", "ab\"c", ["argv", "ab\"c"]),
        ("argv", "a\\\"b", ["argv", "a\\\"b"]),
        ("argv", "a b\\\\", ["argv", "a b\\\\"]),
        ("argv", "\\\\server\\share\\", ["argv", "\\\\server\\share\\"]),
        ("argv", "\t\u00e9\u4e2d", ["argv", "\t\u00e9\u4e2d"]),
    ]
    c = core_helper
    for (arg, _, args), got in run_cases(
            c, [(case, {"ipc_auth": case[1]}) for case in cases],
            script=lambda case: case[0],
            done=lambda case, new: len(new) == len(case[2]) + 2):
        assert got == argv_lines(win_path(CORE), args), (arg, args)


def test_safe_paths_replaces_any_letter_case(core_helper):
    # The helper's environment holds Safe_Paths (see MACHINE_SAFE_PATHS).
    name, value = MACHINE_SAFE_PATHS
    cases = [  # home_dir -> what the core finds under each spelling
        (None, ["env SAFE_PATHS unset", f"env {name}={value}", "env safe_paths unset"]),
        ("", ["env SAFE_PATHS=", f"env {name} unset", "env safe_paths unset"]),
        ("C:\\Users\\u s;x=y", ["env SAFE_PATHS=C:\\Users\\u s;x=y", f"env {name} unset", "env safe_paths unset"]),
    ]
    c = core_helper
    for (home_dir, expected), got in run_cases(
            c, [(case, {"home_dir": case[0]}) for case in cases],
            script=lambda case: f"env SAFE_PATHS;env {name};env safe_paths",
            done=lambda case, new: len(new) == 3):
        assert got == expected, home_dir


def test_shutdown_ends_the_service_process_and_leaves_the_core_running(core_helper):
    c = core_helper
    assert c.start("pid;sleep 60000") == ""
    core = c.core_pid(c.wait_logs(lambda t: t.startswith("pid ")))
    helper = ExitWatch(c.s.pid)
    r = httpx.post(c.s.url("/shutdown"))
    assert (r.status_code, r.headers["content-type"], r.text) == (200, "text/plain; charset=utf-8", "")
    assert helper.result() == "exited code=0"
    assert process_state(core) == "running"


def test_a_shutdown_racing_a_start_leaves_no_suspended_core(service):
    """The core is created suspended and resumed once its image is checked; an
    exit in between would leave it suspended for good, holding its file. Each
    round sends the shutdown at another point of a start."""
    s = service("mirondel-helper-test.exe")
    rounds, suspended, launched = 30, [], 0
    for i in range(rounds):
        s.start()
        s.wait_listening()
        exit = ExitWatch(s.pid)
        replies = []

        def start():
            try:
                replies.append(httpx.post(s.url("/start"), json={"path": win_path(CORE), "arg": "sleep 60000"},
                                          timeout=20).text)
            except httpx.TransportError:
                replies.append(None)  # the helper ended first

        # A start takes about a second under Wine, most of it before the
        # creation: the exits land from before the hashing ends to after the resumption.
        t = threading.Thread(target=start)
        t.start()
        time.sleep(i * 0.04)
        assert httpx.post(s.url("/shutdown")).status_code == 200
        assert exit.result() == "exited code=0"
        t.join()
        for line in client("cores", CORE.name):
            _, pid, state = line.split()
            if state == "suspended":
                suspended.append((i, replies))
            launched += 1
            kill(int(pid))
    assert suspended == []
    # The rounds did reach the launch: some cores were created (and run on).
    assert launched > 0
