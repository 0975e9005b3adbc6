"""The Windows release zip as an administrator uses it: unpacked under
Program Files, install.cmd and uninstall.cmd run by Wine's cmd.exe against
Wine's service manager. Needs the packages of `bash scripts/package` built
for the Windows test core (scripts/test does that)."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import httpx
import pytest

from .conftest import (BUILD_DIR, REPO, RUNNING, SERVICE, WINE, ExitWatch, client, end_service, kill, parse_row,
                       process_state, sha256, win_path)

sys.path.append(str(REPO / "tests" / "release"))
import version_resource  # noqa: E402

PACKAGES = pathlib.Path(os.environ.get("HELPER_PACKAGE_DIR", REPO / "build" / "packages"))
CORE = pathlib.Path(os.environ.get("HELPER_PACKAGE_CORE", BUILD_DIR / "test-core.exe"))
FILES = {"mirondel-helper.exe", "mirondel-ctl.exe", "install.cmd", "uninstall.cmd", "stop-core.js", "LICENSE.txt",
         "THIRD-PARTY-NOTICES.txt"}
PORTS_LINE = "49890 50090 50190 50290 50390"


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(mirondel_helper VERSION (\d+\.\d+\.\d+)", text).group(1)


def the_zip() -> pathlib.Path:
    path = PACKAGES / f"mirondel-helper-{project_version()}-windows-x64.zip"
    if not path.exists():
        pytest.skip(f"{path} not built (bash scripts/package {CORE})")
    return path


def run_cmd(script: pathlib.Path, timeout=180):
    """Runs a .cmd file with Wine's cmd.exe: (exit status, output)."""
    r = subprocess.run([*WINE, "cmd", "/c", win_path(script)], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def service_row():
    line = client("query", SERVICE)[0]
    return None if line.startswith("error OpenServiceW=1060") else parse_row(line)


@pytest.fixture
def unpacked():
    """The zip unpacked under C:\\Program Files, the core in a folder beside it."""
    program_files = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c" / "Program Files"
    target = program_files / "mirondel-package-test"
    core_dir = program_files / "mirondel-package-core"
    for d in (target, core_dir):
        shutil.rmtree(d, ignore_errors=True)
    with zipfile.ZipFile(the_zip()) as z:
        z.extractall(target)
    core_dir.mkdir()
    shutil.copy(CORE, core_dir / "core.exe")
    [folder] = list(target.iterdir())
    yield folder, core_dir / "core.exe"
    end_service(folder / "mirondel-helper.exe")
    shutil.rmtree(target, ignore_errors=True)
    shutil.rmtree(core_dir, ignore_errors=True)


def test_zip_holds_the_helper_its_scripts_and_licences():
    with zipfile.ZipFile(the_zip()) as z:
        names = z.namelist()
        top = f"mirondel-helper-{project_version()}-windows-x64/"
        assert sorted(n.removeprefix(top) for n in names if not n.endswith("/")) == sorted(FILES)
        notices = z.read(top + "THIRD-PARTY-NOTICES.txt").decode()
        licence = z.read(top + "LICENSE.txt").decode()
        scripts = [z.read(top + name) for name in ("install.cmd", "uninstall.cmd")]
        exe = z.read(top + "mirondel-helper.exe")
    assert "Apache License" in licence and "Version 2.0, January 2004" in licence
    for text in ("Boost Software License - Version 1.0", "Tatsuhiro Tsujikawa", "mingw-w64",
                 "winpthreads", "GCC RUNTIME LIBRARY EXCEPTION", "GNU GENERAL PUBLIC LICENSE"):
        assert text in notices, text
    assert "OpenSSL" not in notices  # the Windows build hashes with BCrypt
    for script in scripts:
        assert script.count(b"\n") == script.count(b"\r\n") > 10  # cmd.exe wants CR LF
        assert PORTS_LINE.encode() in script
    version_resource.check(exe, project_version())
    # Stripped, with the link to its split debug information.
    sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", "-"], input=exe, capture_output=True).stdout
    if not sections:  # objdump wants a file
        tmp = PACKAGES / "_objdump.exe"
        tmp.write_bytes(exe)
        sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", str(tmp)], capture_output=True).stdout
        tmp.unlink()
    assert b".gnu_debuglink" in sections and b".debug_info" not in sections


def test_install_runs_the_service_and_uninstall_stops_the_core_first(unpacked):
    folder, core = unpacked
    for attempt in (1, 2):  # a second run brings the installation up to date
        code, out = run_cmd(folder / "install.cmd")
        assert code == 0, (attempt, out)
        assert re.search(r"STATE\s*:\s*4\s+RUNNING", out), out
        row = service_row()
        assert (row["state"], row["win32_exit"]) == (RUNNING, 0)
    port = None
    for p in (49890, 50090, 50190, 50290, 50390):
        try:
            r = httpx.get(f"http://127.0.0.1:{p}/ping", timeout=5)
        except httpx.TransportError:
            continue
        port = p
        break
    assert port is not None
    assert r.text == sha256(CORE)
    assert r.headers["server"] == f"mirondel-helper/{project_version()}"

    base = f"http://127.0.0.1:{port}"
    r = httpx.post(base + "/start", json={"path": win_path(core), "arg": "pid;sleep 60000"}, timeout=30)
    assert (r.status_code, r.text) == (200, "")
    pid = None
    for _ in range(100):
        m = re.search(r"^pid (\d+)$", httpx.get(base + "/logs").text, re.M)
        if m:
            pid = int(m.group(1))
            break
        subprocess.run(["sleep", "0.1"])
    assert pid is not None and process_state(pid) == "running"

    core_exit = ExitWatch(pid)
    try:
        code, out = run_cmd(folder / "uninstall.cmd")
        assert code == 0, out
        assert f"the core is stopped (the helper answered on port {port})" in out
        assert core_exit.result() == "exited code=1"  # terminated by the helper
        assert service_row() is None, out
        code, out = run_cmd(folder / "uninstall.cmd")  # nothing left to do
        assert code == 0, out
        assert "no helper answers" in out
    finally:
        if process_state(pid) == "running":
            kill(pid)


def test_install_without_its_executable_fails_and_registers_nothing(unpacked):
    folder, _ = unpacked
    (folder / "mirondel-helper.exe").unlink()
    code, out = run_cmd(folder / "install.cmd")
    assert code == 1, out
    assert "mirondel-helper.exe is missing" in out
    assert service_row() is None


def test_install_refuses_a_folder_outside_program_files(unpacked):
    """The service runs as LocalSystem and the loader looks in its folder
    first: a folder that other users may be able to change is refused before
    anything is registered."""
    folder, _ = unpacked
    outside = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c" / "mirondel-outside"
    shutil.rmtree(outside, ignore_errors=True)
    try:
        shutil.copytree(folder, outside / folder.name)
        code, out = run_cmd(outside / folder.name / "install.cmd")
        assert code == 1, out
        assert "is not under C:\\Program Files" in out, out
        assert service_row() is None
    finally:
        shutil.rmtree(outside, ignore_errors=True)


def wine_temp() -> pathlib.Path:
    """The temp folder of the prefix's user, as the scripts see it."""
    win = run_cmd_line("echo %TEMP%").strip()
    return pathlib.Path(subprocess.run(["winepath", "-u", win], capture_output=True, text=True).stdout.strip())


def run_cmd_line(line: str) -> str:
    return subprocess.run([*WINE, "cmd", "/c", line], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True).stdout


def test_uninstall_runs_nothing_from_the_temp_folder(unpacked, tmp_path):
    """Another user may create files in a shared temp folder first, ones the
    uninstaller cannot write: every name the script could pick there is taken
    by a script that leaves a mark when run. Under Wine the suite runs as
    root, who may write any file: the planted script lies on a read-only
    mount, and the names are links to it."""
    folder, _ = unpacked
    temp = wine_temp()
    assert temp.is_dir(), temp
    mark = folder.parent / "planted-script-ran"
    js_mark = win_path(mark, resolve=False).replace("\\", "\\\\")
    planted = (f'new ActiveXObject("Scripting.FileSystemObject").CreateTextFile("{js_mark}").Close();\n'
               'WScript.Quit(0);\n')
    readonly = tmp_path / "planted"
    readonly.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "planted", str(readonly)]).returncode != 0:
        pytest.skip("no tmpfs can be mounted here to hold a script root cannot overwrite")
    names = [temp / f"mirondel-helper-stop-core-{n}.js" for n in range(32768)]
    try:
        (readonly / "planted.js").write_text(planted)
        subprocess.run(["mount", "-o", "remount,ro", str(readonly)], check=True)
        for name in names:
            name.symlink_to(readonly / "planted.js")
        before = sorted(p.name for p in temp.iterdir())
        code, out = run_cmd(folder / "uninstall.cmd")
        assert code == 0, out
        assert "no helper answers" in out
        assert not mark.exists()
        assert sorted(p.name for p in temp.iterdir()) == before  # nothing written there either
    finally:
        for name in names:
            name.unlink(missing_ok=True)
        subprocess.run(["umount", "-l", str(readonly)], check=True)
