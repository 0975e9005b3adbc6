"""The core's lines in the rotating file under %ProgramData%\\mirondel\\logs,
the folders' permissions, a folder someone else made first, and the
Application log events of the core's starts and ends with their ids (Wine's
ReportEventW stub writes the id on fixme:advapi, then each string on its
eventlog channel)."""
import os
import pathlib
import re
import shutil
import time
from collections import Counter
from datetime import datetime, timezone

import httpx
import pytest

from .conftest import UNDER_WINE, client, installed_test_core, run, win_path
from .test_event_log import MACHINE_ENVIRONMENT, restart_wine

pytestmark = pytest.mark.skipif(not UNDER_WINE, reason="reads Wine's debug output and the prefix's files")

CORE = installed_test_core()
LINE = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) run=(\d+) pid=(\d+) (.*)")
CAP = 8 << 20
WINE_USER = "S-1-5-21-0-0-0-1000"  # the prefix's user, whom the helper runs as under Wine
# Event ids as Event Viewer shows them.
STARTED, RESTARTED, ENDED, RESTARTING, NOT_RESTARTED, REFUSED = 10, 11, 13, 14, 15, 17


def unix_path(windows_path: str) -> pathlib.Path:
    assert windows_path[:3].upper() == "C:\\", windows_path
    return pathlib.Path(os.environ["WINEPREFIX"], "drive_c", *windows_path[3:].split("\\"))


_program_data = []


def program_data(service) -> str:
    """%ProgramData% as the service sees it (Wine's service manager gives its
    services another value than a command prompt has), told by a core."""
    if not _program_data:
        s = service("mirondel-helper-test.exe")
        s.start()
        s.wait_listening()
        httpx.post(s.url("/start"), json={"path": win_path(CORE), "arg": "env ProgramData"}, timeout=30)
        found = wait_for(lambda: re.search(r"^env ProgramData=(.+)$", httpx.get(s.url("/logs")).text, re.M))
        s.close()
        _program_data.append(found[1])
    return _program_data[0]


def remove(path: pathlib.Path):
    if path.is_symlink():
        path.unlink()
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def logs(service):
    """Windows names of the helper's folder and its logs folder, neither there."""
    top = program_data(service) + "\\mirondel"
    remove(unix_path(top))
    yield top, top + "\\logs"
    remove(unix_path(top))


@pytest.fixture
def events(tmp_path):
    """events(until) -> [(channel, id, text)] of every ReportEventW, once
    until(list) holds or after a while."""
    trace = tmp_path / "trace.log"
    run("reg", "add", MACHINE_ENVIRONMENT, "/v", "WINEDEBUG", "/d", "+eventlog", "/f")
    restart_wine(trace)

    def parse():
        ids, got = {}, []
        for line in trace.read_bytes().decode("utf-8", "replace").splitlines():
            if m := re.match(r"([0-9a-f]+):fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x[0-9a-f]+,0x[0-9a-f]+,0x([0-9a-f]+),",
                             line):
                ids[m[1]] = int(m[2], 16) & 0xFFFF
            elif m := re.match(r"([0-9a-f]+):(\w+):eventlog:ReportEventW L\"(.*)\"(?:\.\.\.)?$", line):
                got.append((m[2], ids.get(m[1]), m[3]))
        return got

    def read(until, timeout=20):
        deadline = time.monotonic() + timeout
        while not until(got := parse()) and time.monotonic() < deadline:
            time.sleep(0.1)
        return got

    yield read
    run("reg", "delete", MACHINE_ENVIRONMENT, "/v", "WINEDEBUG", "/f")
    restart_wine(os.devnull)


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while not (got := predicate()):
        assert time.monotonic() < deadline, "not seen in time"
        time.sleep(0.1)
    return got


def entries(path: pathlib.Path):
    """(time, run, pid, text) of each line; every line must be an entry."""
    out = []
    for line in path.read_bytes().decode("utf-8").split("\n")[:-1]:
        m = LINE.fullmatch(line)
        assert m, line
        out.append((datetime.strptime(m[1], "%Y-%m-%dT%H:%M:%S.%f%z"), int(m[2]), int(m[3]), m[4]))
    return out


def start(s, arg, **more):
    r = httpx.post(s.url("/start"), json={"path": win_path(CORE), "arg": arg, **more}, timeout=30)
    assert r.status_code == 200 and r.text == "", r.text


def sddl(path: str) -> str:
    [line] = client("sddl", path)
    assert line.startswith("sddl "), line
    return line.removeprefix("sddl ")


def private(descriptor: str) -> bool:
    """Owned by and granting only SYSTEM, Administrators or the helper's account."""
    ours = {"SY", "BA", WINE_USER}
    m = re.fullmatch(r"O:([^D]+)D:P?((?:\([^)]*\))*)", descriptor)
    assert m, descriptor
    grants = [ace.split(";") for ace in re.findall(r"\(([^)]*)\)", m[2])]
    return m[1] in ours and all(a[0] != "A" or a[5] in ours for a in grants)


def test_lines_carry_time_run_and_pid_and_the_folders_are_the_helpers(logs, service, events):
    top, folder = logs
    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    before = datetime.now(timezone.utc)
    start(s, "pid;lines 3;bytes c3a9e280a20a;bytes 1b5b326a0a")
    current = unix_path(folder + "\\core.log")
    got = wait_for(lambda: current.exists() and len(entries(current)) >= 8 and entries(current))
    after = datetime.now(timezone.utc)
    pid = int(re.search(r"^pid (\d+)$", httpx.get(s.url("/logs")).text, re.M)[1])
    s.close()
    # The end is told once its reader has taken the last lines from the pipe.
    texts = [e[3] for e in got]
    started, *lines, ended = texts
    core = got[1:-1]
    assert lines == ["pid " + str(pid), "line 1", "line 2", "line 3", "é•", "\\x1b[2j"], texts
    assert started.startswith(f"[helper] core started: pid {pid}, run 1, "), texts
    assert ended.startswith(f"[helper] core ended: pid {pid}, run 1, exit code 0 (0x00000000), not asked for"), texts
    assert ended.endswith("; last lines: | line 1 | line 2 | line 3 | é• | \\x1b[2j"), texts
    assert {(run_, p) for _, run_, p, _ in got} == {(1, pid)}
    times = [e[0] for e in core]
    assert times == sorted(times), times
    assert all(before.timestamp() - 1 <= e[0].timestamp() <= after.timestamp() + 1 for e in got), got
    for name in (top, folder, folder + "\\core.log"):
        assert private(sddl(name)), (name, sddl(name))
    # Nobody else is granted anything: not even reading, as %ProgramData%'s own entries would give.
    assert not private(sddl(program_data(service)))

    reported = events(lambda got: any(i == ENDED for _, i, _ in got))
    core = [(c, i, t) for c, i, t in reported if i in (STARTED, ENDED)]
    assert [(c, i) for c, i, _ in core] == [("warn", STARTED), ("warn", ENDED)], reported
    assert core[0][2] == started.removeprefix("[helper] ").replace("\\", "\\\\"), core
    assert core[1][2].startswith(f"core ended: pid {pid}, run 1, exit code 0 (0x00000000), not asked for"), core
    assert not any(i == REFUSED for _, i, _ in reported), reported


def test_at_the_cap_the_files_move_up_and_the_oldest_goes(logs, service):
    top, folder = logs
    # The folders as the helper makes them, then files an earlier run would
    # have left: a current one a line short of the cap and four older ones.
    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    start(s, "lines 1")
    current = unix_path(folder + "\\core.log")
    wait_for(lambda: current.exists() and len(entries(current)) >= 3)
    s.close()
    kept = current.read_bytes()
    # Forty bytes short of the cap: the next entry, the start's, does not fit.
    stamp = "2027-01-01T00:00:00.000Z run=9 pid=9 "
    filler = stamp + "f" * 100 + "\n"
    room = CAP - 40 - len(kept)
    n = room // len(filler) - 1
    body = kept + filler.encode() * n + (stamp + "f" * (room - n * len(filler) - len(stamp) - 1) + "\n").encode()
    assert len(body) == CAP - 40
    current.write_bytes(body)
    for i in range(1, 5):
        (current.parent / f"core.log.{i}").write_text(f"{stamp}older {i}\n")

    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    start(s, "lines 3")
    first = current.parent / "core.log.1"
    wait_for(lambda: first.exists() and first.stat().st_size == len(body) and len(entries(current)) >= 5)
    s.close()
    names = sorted(p.name for p in current.parent.iterdir())
    assert names == ["core.log", "core.log.1", "core.log.2", "core.log.3", "core.log.4"], names
    assert (current.parent / "core.log.1").read_bytes() == body  # never past the cap
    for i in range(2, 5):
        assert entries(current.parent / f"core.log.{i}")[0][3] == f"older {i - 1}"
    new = [e[3] for e in entries(current)]
    assert new[0].startswith("[helper] core started: ") and new[1:4] == ["line 1", "line 2", "line 3"], new
    assert new[4].startswith("[helper] core ended: "), new
    for name in ("core.log", "core.log.1"):
        assert private(sddl(folder + "\\" + name))


@pytest.mark.parametrize("made_first", ["top", "logs"])
def test_a_folder_made_first_with_a_wide_acl_is_refused_and_not_written_through(logs, service, events, made_first):
    top, folder = logs
    # What any user may do in %ProgramData% before the helper first runs.
    wide = "D:P(A;OICI;FA;;;WD)"
    if made_first == "top":
        assert client("mkdir", top, wide) == ["made"]
    else:
        assert client("mkdir", top, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") == ["made"]
        assert client("mkdir", folder, wide) == ["made"]
    refused = top if made_first == "top" else folder
    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    start(s, "lines 3")
    # The core runs and its lines stay in the ring.
    wait_for(lambda: "line 3\n" in httpx.get(s.url("/logs")).text)
    reported = events(lambda got: any(i == ENDED for _, i, _ in got))
    s.close()
    assert [p.name for p in unix_path(top).rglob("*")] == ([] if made_first == "top" else ["logs"])
    warnings = [t for c, i, t in reported if i == REFUSED]
    assert warnings == [
        "helper: core log file refused: " + refused.replace("\\", "\\\\") +
        ": its permissions grant access to accounts other than SYSTEM and Administrators"], reported
    assert [c for c, i, _ in reported if i == REFUSED] == ["warn"]
    # The events go on without the file.
    assert any(i == STARTED for _, i, _ in reported) and any(i == ENDED for _, i, _ in reported), reported


def test_a_crash_loop_as_events_of_their_own_ids(logs, service, events):
    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    start(s, "exit 1", restart="on-failure")
    # Restarts after 1, 2, 4 and 8 s, then the policy gives up.
    reported = events(lambda got: any(i == NOT_RESTARTED for _, i, _ in got), timeout=90)
    s.close()
    core = [(c, i) for c, i, _ in reported if i in (STARTED, RESTARTED, ENDED, RESTARTING, NOT_RESTARTED)]
    # A client can start cores at will: its starts and ends go out three a
    # minute (the file has them all); the policy's own events are bounded by
    # it. Ends and restarts come from different threads: counted, not ordered.
    assert Counter(core) == Counter({("warn", STARTED): 1, ("err", ENDED): 3, ("warn", RESTARTING): 4,
                                     ("warn", RESTARTED): 4, ("err", NOT_RESTARTED): 1}), reported
    assert core[0] == ("warn", STARTED) and core[-1] == ("err", NOT_RESTARTED), reported
    pending = {t.split(" (")[0] for _, i, t in reported if i == RESTARTING}
    assert pending == {f"core restarts in {ms} ms" for ms in (1000, 2000, 4000, 8000)}, reported
    assert [t for _, i, t in reported if i == NOT_RESTARTED] == [
        "core not restarted: it ended too soon too often; gave up after 4 restarts"], reported
    ended = [e[3] for e in entries(unix_path(logs[1] + "\\core.log")) if "core ended:" in e[3]]
    assert len(ended) == 5 and all("exit code 1 (0x00000001), not asked for" in t for t in ended), ended
