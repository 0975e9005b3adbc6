"""Black-box harness for the Windows build: the real .exe under Wine's service
control manager. Run inside scripts/wine-session (its own network namespace,
Wine prefix and wineserver); tests run one at a time, the service name and
the port table being fixed.

On Windows itself the same commands run without the `wine` prefix."""
import contextlib
import hashlib
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[3]
BUILD_DIR = pathlib.Path(os.environ.get("HELPER_WIN_BUILD", REPO / "build" / "windows"))
UNDER_WINE = sys.platform != "win32"
WINE = ["wine"] if UNDER_WINE else []
SERVICE = "mirondelHelperService"
sys.path.insert(0, str(REPO / "tests" / "blackbox"))  # the shared package

from shared.cases import PORTS  # noqa: E402,F401 (for the suite)
from shared.wire import h2_request, raw_request  # noqa: E402,F401 (h2_request: for the suite)

# Status rows as the service manager reports them (without the process id).
STOPPED, START_PENDING, RUNNING = 1, 2, 4
ROW_START_PENDING = dict(type=0x10, state=START_PENDING, accepted=0, win32_exit=0, specific_exit=0, checkpoint=1,
                         wait_hint=10000)
ROW_RUNNING = dict(type=0x10, state=RUNNING, accepted=1, win32_exit=0, specific_exit=0, checkpoint=0, wait_hint=0)
ROW_STOPPED_FAILED = dict(type=0x10, state=STOPPED, accepted=0, win32_exit=575, specific_exit=0, checkpoint=0,
                          wait_hint=0)
ROW_STOPPED = dict(type=0x10, state=STOPPED, accepted=0, win32_exit=0, specific_exit=0, checkpoint=0, wait_hint=0)
# POST /shutdown: ERROR_SERVICE_SPECIFIC_ERROR, the helper's code ERROR_CANCELLED.
ROW_STOPPED_ON_REQUEST = dict(ROW_STOPPED, win32_exit=1066, specific_exit=1223)


def installed_copy(built: pathlib.Path, folder_name: str) -> pathlib.Path:
    """A copy of a built program where the helper accepts it: under the
    prefix's C:\\Program Files. The build folder may lie under a folder that
    others may change (a clone under the sticky /tmp, whose sticky bit Wine
    does not show), where the helper refuses to launch a core and the service
    refuses to run."""
    if not UNDER_WINE or "WINEPREFIX" not in os.environ or not built.exists():
        return built
    drive_c = pathlib.Path(os.environ["WINEPREFIX"], "drive_c")
    folder = drive_c / "Program Files" / "mirondel-tests" / folder_name
    folder.mkdir(parents=True, exist_ok=True)
    for part in (folder.parent, folder):
        part.chmod(0o755)
    copy = folder / built.name
    if not copy.exists() or copy.read_bytes() != built.read_bytes():
        shutil.copy(built, copy)
    copy.chmod(0o755)
    return copy


def installed_test_core() -> pathlib.Path:
    return installed_copy(BUILD_DIR / "test-core.exe", "cores")


def wine_only(reason):
    """Skips a test that holds on Windows but not under Wine, saying why."""
    return pytest.mark.skipif(UNDER_WINE, reason=f"Wine differs from Windows: {reason}")


def win_path(path, resolve=True) -> str:
    """The name Windows programs use for a file of ours (C: for the prefix's
    own drive, Z: for the rest of the Unix tree); links are resolved unless
    `resolve` is false."""
    path = pathlib.Path(path)
    path = path.resolve() if resolve else pathlib.Path(os.path.abspath(path))
    if not UNDER_WINE:
        return str(path)
    drive_c = pathlib.Path(os.environ["WINEPREFIX"], "drive_c").resolve()
    if path.is_relative_to(drive_c):
        return "C:\\" + str(path.relative_to(drive_c)).replace("/", "\\")
    return "Z:" + str(path).replace("/", "\\")


def _text(data: bytes) -> str:
    return data.decode("utf-8", "replace").replace("\r\n", "\n")


def run(*argv, timeout=60) -> str:
    r = subprocess.run([*WINE, *map(str, argv)], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return _text(r.stdout)


class ClientFailed(AssertionError):
    """The service-manager test client gave no answer: Wine could not run it,
    or it was misused."""


def client(*args, timeout=60) -> list:
    """Runs the service-manager test client; its output lines. A failure it
    reports ("error CALL=N", exit status 2) is an answer; no answer at all
    raises ClientFailed with the exit status and standard error."""
    argv = [*WINE, str(BUILD_DIR / "scm-client.exe"), *map(str, args)]
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    lines = _text(r.stdout).splitlines()
    if r.returncode not in (0, 2) or not lines:
        raise ClientFailed(f"scm-client {' '.join(map(str, args))}: exit status {r.returncode}, "
                           f"output {lines!r}, standard error {_text(r.stderr)!r}")
    return lines


def parse_row(line: str) -> dict:
    assert line.startswith("status "), line
    fields = dict(f.split("=") for f in line.split()[1:])
    return {k: int(v) for k, v in fields.items()}


def without_pid(row: dict) -> dict:
    return {k: v for k, v in row.items() if k != "pid"}


def rows_of(lines) -> list:
    assert "timeout" not in lines, lines
    return [parse_row(l) for l in lines if l.startswith("status ")]


def process_state(pid: int) -> str:
    """'running', 'exited code=N' (while someone holds it) or 'error=N'."""
    [line] = client("process", pid)
    return line.removeprefix("process ")


class ExitWatch:
    """Holds a process from inside Windows so that its exit code can be read
    after it has ended (a process nobody holds is gone without a trace)."""

    def __init__(self, pid: int, wait_ms: int = 20000):
        # A client that says nothing at all never ran: Wine's loader can fail
        # to start a program on a loaded machine. Holding is read-only, so it
        # is tried again; an answer ("process error=N") is final.
        for _ in range(3):
            # A file, not a pipe: a client holding the process for long must never stall on it.
            err = tempfile.TemporaryFile()
            self._proc = subprocess.Popen([*WINE, str(BUILD_DIR / "scm-client.exe"), "process", str(pid),
                                           str(wait_ms)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
            first = self._proc.stdout.readline().decode().strip()
            if first == "watching":
                err.close()
                return
            self._proc.communicate(timeout=60)
            err.seek(0)
            said = _text(err.read())
            err.close()
            if first:
                break
        raise AssertionError(f"process {pid} could not be held: {first!r}, exit status {self._proc.returncode}, "
                             f"standard error {said!r}")

    def result(self) -> str:
        """'exited code=N', or 'running' when the wait ran out."""
        out, _ = self._proc.communicate(timeout=60)
        return out.decode().strip().removeprefix("process ")


def kill(pid: int):
    client("kill", pid)


def _linux_pids(windows_program: str) -> list:
    """The Linux processes of this network namespace (the session's) whose
    command line names the Windows program."""
    ours = os.readlink("/proc/self/ns/net")
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/ns/net") != ours:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if windows_program.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def _own_sockets() -> set:
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    return inodes


def ports_held_by_others() -> list:
    """Ports of the table that something other than this test process listens
    on (a helper, or the Wine server that still holds a dead helper's socket)."""
    own, held = _own_sockets(), set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                port = int(fields[1].rsplit(":", 1)[1], 16)
                if fields[3] == "0A" and port in PORTS and fields[9] not in own:
                    held.add(port)
    return sorted(held)


def sha256(path) -> str:
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


class Service:
    """The helper registered with the service manager under its one name."""

    def __init__(self, binary):
        # The service checks that no other user can change its own folder;
        # a path of the test's own is registered as it is.
        self.binary = binary if isinstance(binary, pathlib.Path) else installed_copy(BUILD_DIR / binary, "bin")
        self.port = None
        self.pid = None
        # A former test's service may still be on its way out (marked for
        # deletion until its process has gone): try again for a while.
        deadline = time.monotonic() + 15
        while True:
            run("sc", "delete", SERVICE)
            run("sc", "create", SERVICE, "binPath=", win_path(self.binary))
            try:
                if self.query()["state"] == STOPPED:
                    break
            except AssertionError:  # not registered at all yet
                pass
            assert time.monotonic() < deadline, "the service could not be registered"
            time.sleep(0.2)

    def query(self) -> dict:
        return parse_row(client("query", SERVICE)[0])

    def start(self) -> list:
        """Starts the service; every distinct status row seen until it runs or stopped."""
        # 1359: the service manager's CreateProcessW met Wine's own start-up
        # failing (docs/wine.md), as it does now and then on a loaded machine;
        # none of the helper ran, so the start is asked for again.
        for _ in range(3):
            lines = client("start", SERVICE)
            if lines[0] != "result=1359":
                break
        assert lines[0] == "result=0", lines
        rows = rows_of(lines[1:])
        self.pid = rows[-1]["pid"] or rows[0]["pid"]
        return rows

    def watch(self, state, timeout_ms=20000) -> list:
        return rows_of(client("watch", SERVICE, state, timeout_ms))

    def control(self, code) -> int:
        [line] = client("control", SERVICE, code)
        return int(line.removeprefix("result="))

    def sc_query(self) -> dict:
        """STATE and WIN32_EXIT_CODE as `sc query` prints them."""
        text = run("sc", "query", SERVICE)
        state = re.search(r"STATE\s*:\s*(\d+)", text)
        code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", text)
        assert state and code, text
        return {"state": int(state.group(1)), "win32_exit": int(code.group(1))}

    def wait_listening(self, timeout=10.0) -> int:
        """The port that answers ping: the listening line is not seen under the service manager."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for port in PORTS:
                try:
                    request = f"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
                    reply = raw_request(port, request.encode(), 2)
                except OSError:
                    continue
                if reply.startswith(b"HTTP/1.1 200"):
                    self.port = port
                    return port
            time.sleep(0.05)
        raise AssertionError(f"the service answers on no port; status {self.query()}")

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        end_service(self.binary, self.pid)


def _stop_service(pid):
    """Stops the service by the service manager, and kills its process when
    that does not end it."""
    if not pid:
        line = client("query", SERVICE)[0]
        if line.startswith("error OpenServiceW=1060"):  # not registered
            return
        row = parse_row(line)
        if row["state"] == STOPPED:
            return
        pid = row["pid"]
    if process_state(pid) != "running":
        return
    watch = ExitWatch(pid, 15000)
    if parse_row(client("query", SERVICE)[0])["state"] != STOPPED:
        client("control", SERVICE, 1)
    if watch.result() == "running":
        kill(pid)


def end_service(binary, pid=None):
    """Ends the service whatever a test left it in: by the service manager
    when it answers, by process id otherwise, from Linux when Wine does not
    run the client; then unregisters it and waits until its ports are free,
    so that no later test meets this one's helper."""
    problems = []
    try:
        _stop_service(pid)
    except Exception as e:  # noqa: BLE001 (every way it fails leads to the kill)
        problems.append(f"stop: {e}")
        if pid:
            try:
                kill(pid)
            except Exception as e2:  # noqa: BLE001
                problems.append(f"kill {pid}: {e2}")
    for linux_pid in _linux_pids(win_path(binary)):
        with contextlib.suppress(ProcessLookupError):
            os.kill(linux_pid, signal.SIGKILL)
            problems.append(f"killed the Linux process {linux_pid}")
    run("sc", "delete", SERVICE)
    deadline = time.monotonic() + 30
    while (held := ports_held_by_others()) and time.monotonic() < deadline:
        time.sleep(0.1)
    if held:
        raise AssertionError(f"ports {held} still taken after the service's end; {problems}")
    if problems:
        # The test's own outcome stands; what the teardown had to do is shown with it.
        print(f"service teardown: {problems}", file=sys.stderr)


@pytest.fixture(autouse=True)
def netns():
    """Replaces the Linux suite's namespace per test: scripts/wine-session gives
    the whole run one namespace, which Wine's server must stay in."""
    yield


@pytest.fixture(autouse=True, scope="session")
def _inside_wine_session():
    if UNDER_WINE and not os.environ.get("WINEPREFIX"):
        pytest.skip("run through scripts/wine-session (Wine prefix and network namespace)")


@pytest.fixture
def service():
    """service(binary="mirondel-helper.exe") -> Service, registered, not started."""
    with contextlib.ExitStack() as made:
        yield lambda binary="mirondel-helper.exe": made.enter_context(contextlib.closing(Service(binary)))


@pytest.fixture
def protected_dir(request):
    """A fresh folder that only the helper's account can change, where the
    helper accepts a core: under the prefix's C:\\Program Files (under Wine
    every file is owned by the prefix's user, and the Unix mode gives what
    others may do: the pytest folders under the sticky /tmp are writable by
    everyone)."""
    if UNDER_WINE:
        base = pathlib.Path(os.environ["WINEPREFIX"], "drive_c", "Program Files", "mirondel-tests")
    else:
        base = pathlib.Path(os.environ["ProgramFiles"], "mirondel-tests")
    folder = base / re.sub(r"\W", "_", request.node.name)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True, mode=0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


# Under Wine, the suite's stand-in for the shared /tmp: on the prefix's C:, the
# system volume, the only one the helper reads a core from (Wine's Z:, where
# the Unix /tmp lies, is a volume of its own). Every user may change it, as
# /tmp (Wine shows no sticky bit).
SHARED_TMP = pathlib.Path(os.environ.get("WINEPREFIX", "/nonexistent"), "drive_c", "tmp")


@pytest.fixture
def tmp_path(tmp_path):
    """Under Wine, a fresh folder in SHARED_TMP in place of pytest's own, with
    the same mode (only its owner may change it)."""
    if not UNDER_WINE or "WINEPREFIX" not in os.environ:
        yield tmp_path
        return
    SHARED_TMP.mkdir(exist_ok=True)
    SHARED_TMP.chmod(0o1777)
    folder = pathlib.Path(tempfile.mkdtemp(prefix=tmp_path.name + "-", dir=SHARED_TMP))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def taken_ports():
    """taken_ports(*ports): Linux listeners on those loopback ports, for the test's length."""
    socks = []

    def take(*ports):
        for port in ports:
            s = socket.socket()
            s.bind(("127.0.0.1", port))
            s.listen()
            socks.append(s)

    yield take
    for s in socks:
        s.close()
