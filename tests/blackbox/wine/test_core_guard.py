"""What a start request may make the Windows helper do with the file it
names, when the caller is any local user: learn a digest, hold up writers,
open special files, run a core from a folder that others can change."""
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from shared.cases import DIGEST_SHOWN_BY_MODE, REFUSAL, entries
from shared.control_api import ControlApi

from .conftest import BUILD_DIR, SHARED_TMP, UNDER_WINE, WINE, ExitWatch, client, sha256, win_path, wine_only
from .test_core import CORE, core_helper  # noqa: F401 (core_helper is a fixture)

EVERYONE = "*S-1-1-0"


def open_to_others(path: pathlib.Path):
    """Lets every user change `path`: write, delete and, for a folder, add to it."""
    if UNDER_WINE:
        # Wine gives Everyone what the Unix mode gives others.
        os.chmod(path, 0o777 if path.is_dir() else 0o757)
    else:
        subprocess.run(["icacls", str(path), "/grant", f"{EVERYONE}:(F)"], check=True, capture_output=True)


def deny_execute(path: pathlib.Path):
    """Nobody, the helper's own account included, may execute the file."""
    subprocess.run(["icacls", str(path), "/deny", f"{EVERYONE}:(X)"], check=True, capture_output=True)


def test_the_refusal_shows_a_digest_only_for_files_every_user_may_read(core_helper, tmp_path):
    """Under Wine the file's descriptor gives Everyone what the Unix mode gives
    others; the helper reads every one of these files with its own rights."""
    c = core_helper
    expected = sha256(CORE)
    content = b"a file of the service account's\n"
    found = hashlib.sha256(content).hexdigest()
    if UNDER_WINE:
        cases = [(mode, found if shown else "") for mode, shown in DIGEST_SHOWN_BY_MODE]
    else:
        cases = [(f"{EVERYONE}:(R)", found), ("*S-1-5-11:(R)", found), ("*S-1-5-32-545:(R)", found),
                 (f"{EVERYONE}:(X)", ""), (None, "")]
    for i, (access, shown) in enumerate(cases):
        f = tmp_path / f"file-{i}.exe"
        f.write_bytes(content)
        if UNDER_WINE:
            os.chmod(f, access)
        else:
            # Only SYSTEM and the file's owner, then the one entry of the case.
            subprocess.run(["icacls", str(f), "/inheritance:r", "/grant:r", "*S-1-5-18:(F)", "*S-1-3-4:(F)"],
                           check=True, capture_output=True)
            if access:
                subprocess.run(["icacls", str(f), "/grant", access], check=True, capture_output=True)
        assert c.start("argv", path=f) == REFUSAL.format(shown, expected), access
    assert c.logs() == ""


def open_probe(path) -> str:
    """Opens the file for writing, then for deleting, from inside Windows:
    'open' when both got in, otherwise what each got."""
    [line] = client("probe", win_path(path))
    return "open" if line == "write=open delete=open" else line


HOLD_CASES = [  # where the file lies, whether the helper may run it, whether writers are held up
    pytest.param("protected", True, True, id="runnable, where no other user can change it"),
    pytest.param("others may change its folder", True, False, id="runnable, in a folder others may change"),
    pytest.param("protected", False, False, id="not runnable", marks=wine_only(
        "a file is never denied FILE_EXECUTE (its owner, the helper's account, has full control whatever the "
        "mode), so every file is hashed under the hold")),
]


@pytest.mark.parametrize("place, runnable, held", HOLD_CASES)
def test_writers_are_held_up_only_for_a_file_the_helper_may_run_from_where_it_lies(core_helper, protected_dir,
                                                                                   tmp_path, place, runnable, held):
    """A sparse file large enough to keep the helper hashing for a while
    (not the core: the hold is taken before the digest is known); a writer
    and a deleter inside Windows try to open it meanwhile."""
    c = core_helper
    big = (protected_dir if place == "protected" else tmp_path) / "big.exe"
    with open(big, "wb") as f:
        f.truncate(1 << 30)
    if not runnable:
        deny_execute(big)
    # A probe that happens to open the file just before the helper does keeps
    # the hold from being taken: that round is run again.
    for _ in range(3):
        replies, probes = [], []
        start = threading.Thread(target=lambda: replies.append(ControlApi.start(c, win_path(big), "argv", timeout=600)))
        start.start()
        try:
            while not replies and (not probes or probes[-1] == "open"):
                probes.append(open_probe(big))
                time.sleep(0.05)
        finally:
            start.join()
        [reply] = replies
        assert reply.startswith("The SHA256 hash of the program requesting execution is: "), reply
        # A probe that the hold met between its two opens is a round run again too.
        if not held or probes[-1] == "write=32 delete=32":
            break
    if held:
        assert probes[-1] == "write=32 delete=32", probes
    else:
        # Hashing a GiB outlasts several probes; none of them had to wait.
        assert len(probes) >= 3 and set(probes) == {"open"}, probes
    assert c.logs() == ""


def test_a_lock_on_the_core_neither_refuses_nor_stalls_a_start(core_helper, protected_dir):
    """Another process locks all of the genuine core against everybody else's
    reads: the helper reads it through a mapped view, which the lock does not
    stop, and the core runs."""
    c = core_helper
    core = protected_dir / "core.exe"
    shutil.copy(CORE, core)
    locker = subprocess.Popen([*WINE, str(BUILD_DIR / "scm-client.exe"), "lock", win_path(core), "60000"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        assert locker.stdout.readline().strip() == b"locked"
        [plain_read] = client("read", win_path(core))
        if plain_read == "read":
            pytest.skip("Wine differs from Windows: a byte-range lock does not stop another process's ReadFile, "
                        "so there is nothing for the mapped view to get past")
        assert plain_read == "error=33"  # ERROR_LOCK_VIOLATION
        assert c.start("pid;sleep 60000", path=core) == ""
        c.core_pid(c.wait_logs(lambda t: t.startswith("pid ")))
    finally:
        locker.kill()
        locker.wait()


@wine_only("a file is never denied FILE_EXECUTE, so a genuine core always runs")
def test_a_genuine_core_the_helper_may_not_run_is_a_launch_error(core_helper, protected_dir):
    c = core_helper
    core = protected_dir / "core.exe"
    shutil.copy(CORE, core)
    deny_execute(core)
    reply = c.start("pid;sleep 60000", path=core)
    assert re.fullmatch(r".+ \(os error 5\)", reply), reply
    assert entries(c.logs()) == [reply]


def waits_for_a_reader(pid) -> bool:
    """The process sleeps in its open of a FIFO, which only a reader's open ends."""
    try:
        return pathlib.Path(f"/proc/{pid}/wchan").read_text().strip() == "wait_for_partner"
    except OSError:
        return False


UNIX_ONLY = pytest.mark.skipif(not UNDER_WINE, reason="Unix special files are reached only through Wine's drive Z:")


@UNIX_ONLY
def test_unix_devices_and_folders_are_refused(core_helper, tmp_path):
    c = core_helper
    expected = sha256(CORE)
    for name in ["/dev/null", "/dev/zero", "/dev/urandom", tmp_path]:
        assert c.start("argv", path=name) == REFUSAL.format("", expected), name
    assert c.logs() == ""


@UNIX_ONLY
@pytest.mark.xfail(strict=True, reason="the helper's CreateFileW opens a Unix FIFO for reading under Wine before "
                                       "GetFileType can tell it from a disk file")
def test_a_unix_fifo_is_refused_without_being_opened(core_helper, tmp_path):
    c = core_helper
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", 'exec 3>"$1"; echo released', "sh", str(fifo)], stdout=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not waits_for_a_reader(writer.pid):
            assert time.monotonic() < deadline, "the writer never reached its open"
            time.sleep(0.02)
        assert c.start("argv", path=fifo) == REFUSAL.format("", sha256(CORE))
        assert waits_for_a_reader(writer.pid), "the helper opened the FIFO for reading"
    finally:
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        out, _ = writer.communicate(timeout=10)
    assert out == b"released\n"  # a reader's open is seen by the writer
    assert c.logs() == ""


def place_core(base: pathlib.Path, chain):
    """Builds folders (names ending in '/') and the core file below `base`;
    those marked open any user may change. Returns their paths."""
    paths, p = [], base
    for name, others_may_change in chain:
        p = p / name.rstrip("/")
        if name.endswith("/"):
            p.mkdir(mode=0o755)
        else:
            shutil.copyfile(CORE, p)
            os.chmod(p, 0o755)
        paths.append(p)
    for p, (_, others_may_change) in zip(paths, chain):
        if others_may_change:
            open_to_others(p)
    return paths


def fault_text(path: pathlib.Path) -> str:
    what = "the core's folder" if path.is_dir() else "the core"
    return f"{what} {win_path(path)} is writable by other users"


LOCATION_CASES = [  # base, chain, which of the chain is named at fault (or None)
    pytest.param("protected", [("inner/", False), ("core.exe", False)], None, id="protected folders"),
    pytest.param("protected", [("open/", True), ("core.exe", False)], 0, id="a folder others may change"),
    pytest.param("protected", [("open/", True), ("inner/", False), ("core.exe", False)], 0,
                 id="a higher folder others may change"),
    pytest.param("protected", [("inner/", False), ("core.exe", True)], 1, id="a core others may change"),
    pytest.param("tmp", [("core.exe", False)], str(SHARED_TMP), id="under the shared /tmp",
                 marks=pytest.mark.skipif(not UNDER_WINE, reason="the shared folder is made only under Wine")),
]


@pytest.mark.parametrize("base, chain, fault", LOCATION_CASES)
def test_the_core_runs_only_from_folders_no_other_user_can_change(core_helper, protected_dir, tmp_path, base, chain,
                                                                  fault):
    """The genuine core, whose digest matches: a folder at fault is named in
    the launch error, which is answered and logged; the former core is
    stopped as for any launch error."""
    c = core_helper
    assert c.start("pid;sleep 60000") == ""
    former = c.core_pid(c.wait_logs(lambda t: t.startswith("pid ")))
    exit = ExitWatch(former)
    paths = place_core(protected_dir if base == "protected" else tmp_path, chain)
    reply = c.start("pid;sleep 60000", path=paths[-1])
    if fault is None:
        assert reply == ""
        logs = c.wait_logs(lambda t: len(entries(t)) == 2)
        c.core_pid(entries(logs)[1] + "\n")
    else:
        text = fault_text(pathlib.Path(fault) if isinstance(fault, str) else paths[fault])
        assert reply == text
        assert entries(c.logs())[1:] == [text]  # after the former core's pid: the core never ran
    assert exit.result() == "exited code=1"


@pytest.fixture(params=["a drive letter of its own", "Wine's Z:"])
def other_volume(request, tmp_path_factory):
    """A folder that only the helper's account can change, on a volume other
    than the system's: the root of a drive letter of its own (the first free
    one from D:), which Wine makes a volume of its own, or a folder under
    /run, whose folders up to / only root may change, seen through Z:.
    Returns the folder and its Windows name."""
    if not UNDER_WINE:
        pytest.skip("needs a volume other than the system's, which only the Wine prefix makes on demand")
    if request.param == "Wine's Z:":
        folder = pathlib.Path(tempfile.mkdtemp(prefix="mirondel-tests-", dir="/run"))
        folder.chmod(0o755)
        yield folder, win_path(folder) + "\\"
        shutil.rmtree(folder)
        return
    folder = tmp_path_factory.mktemp("volume")  # pytest's own, outside the prefix's C:
    folder.chmod(0o755)
    dosdevices = pathlib.Path(os.environ["WINEPREFIX"], "dosdevices")
    letter = next(x for x in "defghijklmnopqrstuvwxy" if not os.path.lexists(dosdevices / f"{x}:"))
    (dosdevices / f"{letter}:").symlink_to(folder)
    yield folder, f"{letter.upper()}:\\"
    (dosdevices / f"{letter}:").unlink()


def test_a_genuine_core_off_the_system_volume_is_refused_unread(core_helper, protected_dir, other_volume):
    """The same core in a folder no other user can change, on another volume:
    the refusal with the empty digest, and no core runs; from the system
    volume it runs."""
    c = core_helper
    folder, name = other_volume
    shutil.copy(CORE, folder / "core.exe")
    assert c.start_raw(name + "core.exe", "pid;sleep 60000") == REFUSAL.format("", sha256(CORE))
    assert c.logs() == ""
    shutil.copy(CORE, protected_dir / "core.exe")
    assert c.start("pid;sleep 60000", path=protected_dir / "core.exe") == ""
    c.core_pid(c.wait_logs(lambda t: t.startswith("pid ")))
