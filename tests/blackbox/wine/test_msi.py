"""The Windows Installer package as an administrator uses it, with Wine's
msiexec: install, upgrade to a newer package, a refused downgrade, removal.
Needs the MSIs of `bash scripts/package` for the Windows test core, one of the
project's version and one numbered a patch later (scripts/test builds both)."""
import os
import pathlib
import re
import subprocess

import httpx
import pytest

from .conftest import (BUILD_DIR, REPO, RUNNING, SERVICE, UNDER_WINE, WINE, ExitWatch, client, kill, parse_row,
                       process_state, win_path)

PACKAGES = pathlib.Path(os.environ.get("HELPER_PACKAGE_DIR", REPO / "build" / "packages"))
CORE = pathlib.Path(os.environ.get("HELPER_PACKAGE_CORE", BUILD_DIR / "test-core.exe"))
EVENT_SOURCE = rf"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\{SERVICE}"
DOWNGRADE_REFUSED = ("A newer version of the mirondel helper is already installed. To go back to this version, "
                     "remove the installed one first (msiexec /x).")
ERROR_INSTALL_FAILURE = 1603


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(mirondel_helper VERSION (\d+\.\d+\.\d+)", text).group(1)


def next_version():
    major, minor, patch = project_version().split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


def msi(version) -> pathlib.Path:
    path = PACKAGES / f"mirondel-helper-{version}-x64.msi"
    if not path.exists():
        pytest.skip(f"{path} not built (HELPER_PACKAGE_VERSION={version} bash scripts/package {CORE})")
    return path


def install_dir() -> pathlib.Path:
    return pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c" / "Program Files" / "mirondel helper"


def msiexec(action, package, log, *properties):
    """msiexec /ACTION PACKAGE quiet and logged: (exit status, log text)."""
    r = subprocess.run([*WINE, "msiexec", action, win_path(package), "/qn", "/l*v", win_path(log), *properties],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    text = log.read_bytes().decode("utf-16-le" if log.read_bytes()[:2] == b"\xff\xfe" else "utf-8", "replace")
    return r.returncode, text


def exit_status(code):
    """An exit status as Linux sees a Wine process's: cut to 8 bits."""
    return code & 0xFF if WINE else code


def service_row():
    line = client("query", SERVICE)[0]
    return None if line.startswith("error OpenServiceW=1060") else parse_row(line)


def answering_port():
    for port in (49890, 50090, 50190, 50290, 50390):
        try:
            r = httpx.get(f"http://127.0.0.1:{port}/ping", timeout=5)
        except httpx.TransportError:
            continue
        return port, r
    return None, None


def wait_answering(timeout=20):
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        port, reply = answering_port()
        if port is not None:
            return port, reply
        time.sleep(0.2)
    raise AssertionError(f"no port answers; service {service_row()}")


def event_source():
    """The event source's values, or None when the key is absent."""
    r = subprocess.run([*WINE, "reg", "query", EVENT_SOURCE], capture_output=True, timeout=60)
    if r.returncode != 0:
        return None
    return dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s+(.*?)\s*$", r.stdout.decode("utf-8", "replace"), re.M))


@pytest.fixture
def logs(tmp_path):
    yield tmp_path
    # Whatever a failed test left: the newest package removes any version.
    for version in (next_version(), project_version()):
        path = PACKAGES / f"mirondel-helper-{version}-x64.msi"
        if path.exists() and service_row() is not None:
            msiexec("/x", path, tmp_path / "cleanup.log")


@pytest.fixture
def core_started():
    """core_started(port) -> the pid of a test core the helper started, from a
    folder beside the installed one (only administrators can change it); a
    core still running at the end is ended."""
    folder = (install_dir() / ".." / "mirondel-msi-core").resolve()
    started = []

    def start(port):
        import time
        folder.mkdir(exist_ok=True)
        (folder / "core.exe").write_bytes(CORE.read_bytes())
        r = httpx.post(f"http://127.0.0.1:{port}/start",
                       json={"path": win_path(folder / "core.exe"), "arg": "pid;sleep 60000"}, timeout=30)
        assert (r.status_code, r.text) == (200, "")
        for _ in range(100):
            m = re.search(r"^pid (\d+)$", httpx.get(f"http://127.0.0.1:{port}/logs").text, re.M)
            if m:
                started.append(int(m.group(1)))
                return started[-1]
            time.sleep(0.1)
        raise AssertionError("the core did not say its pid")

    yield start
    for pid in started:
        if process_state(pid) == "running":
            kill(pid)
    if folder.exists():
        for f in folder.iterdir():
            f.unlink()
        folder.rmdir()


def test_install_runs_the_service_and_removal_leaves_nothing(logs, core_started):
    package = msi(project_version())
    code, log = msiexec("/i", package, logs / "install.log")
    assert code == 0, log[-3000:]
    row = service_row()
    assert (row["state"], row["win32_exit"]) == (RUNNING, 0)
    port, reply = wait_answering()
    assert reply.status_code == 200
    assert reply.headers["server"] == f"mirondel-helper/{project_version()}"
    assert sorted(p.name for p in install_dir().iterdir()) == [
        "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "mirondel-ctl.exe", "mirondel-helper.exe"]
    exe = win_path(install_dir() / "mirondel-helper.exe").lower()
    source = event_source()
    assert source is not None and source["EventMessageFile"].lower() == exe, source
    assert int(source["TypesSupported"], 0) == 7

    # A service stop leaves a core running: removal asks the helper to end it first.
    core_exit = ExitWatch(core_started(port))
    code, log = msiexec("/x", package, logs / "remove.log")
    assert code == 0, log[-3000:]
    assert core_exit.result() == "exited code=1"  # terminated by the helper
    assert service_row() is None
    assert not install_dir().exists() or not any(install_dir().iterdir())
    assert event_source() is None
    assert answering_port() == (None, None)


def test_a_newer_package_replaces_the_older_one_and_an_older_one_is_refused(logs, core_started):
    older, newer = msi(project_version()), msi(next_version())
    code, log = msiexec("/i", older, logs / "install.log")
    assert code == 0, log[-3000:]
    port, _ = wait_answering()
    pid = core_started(port)

    code, log = msiexec("/i", newer, logs / "upgrade.log")
    assert code == 0, log[-3000:]
    assert service_row()["state"] == RUNNING
    port, reply = wait_answering()
    assert reply.headers["server"] == f"mirondel-helper/{next_version()}"
    if UNDER_WINE:
        # Wine's RemoveExistingProducts removes the older version with
        # REMOVE=ALL alone, without the UPGRADINGPRODUCTCODE that Windows
        # sets, so the removal's stop of the core runs: the test below runs
        # that removal as Windows does.
        if process_state(pid) != "running":
            pid = core_started(port)
    else:
        # An upgrade stops the service, which leaves the core running, and
        # does not ask for a stop of the core.
        assert process_state(pid) == "running"

    code, log = msiexec("/i", older, logs / "downgrade.log")
    assert code == exit_status(ERROR_INSTALL_FAILURE), log[-3000:]
    # The newer product was found and the launch condition ended the
    # install before anything changed. Wine's msiexec does not write the
    # condition's message to a quiet log (Windows does): the package holds it.
    assert re.search(r"NEWER_HELPER_FOUND = \{[0-9A-F-]+\}", log), log[-3000:]
    assert "InstallFiles" not in log and "RemoveExistingProducts" not in log
    table = subprocess.run(["msiinfo", "export", str(older), "LaunchCondition"], capture_output=True, text=True)
    assert DOWNGRADE_REFUSED in table.stdout, table.stdout
    _, reply = wait_answering()
    assert reply.headers["server"] == f"mirondel-helper/{next_version()}"
    assert process_state(pid) == "running"

    core_exit = ExitWatch(pid)
    code, log = msiexec("/x", newer, logs / "remove.log")
    assert code == 0, log[-3000:]
    assert core_exit.result() == "exited code=1"
    assert service_row() is None
    assert event_source() is None


def test_the_removal_within_an_upgrade_leaves_the_core_running(logs, core_started):
    """The older version's removal as an upgrade makes it on Windows, with the
    upgrading product's code set; the service and the files go, the core stays."""
    older, newer = msi(project_version()), msi(next_version())
    code, log = msiexec("/i", older, logs / "install.log")
    assert code == 0, log[-3000:]
    port, _ = wait_answering()
    pid = core_started(port)
    properties = subprocess.run(["msiinfo", "export", str(newer), "Property"], capture_output=True, text=True,
                                check=True).stdout
    [upgrading] = re.findall(r"^ProductCode\t(\{[0-9A-F-]+\})$", properties, re.M)
    code, log = msiexec("/x", older, logs / "remove.log", f"UPGRADINGPRODUCTCODE={upgrading}")
    assert code == 0, log[-3000:]
    assert service_row() is None
    assert process_state(pid) == "running"
