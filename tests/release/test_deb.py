"""The Linux release package as an administrator gets it: its control data,
its contents, lintian's verdict, and an unpacked copy in a scratch root.
Needs the package of `bash scripts/package` (scripts/test builds it)."""
import os
import pathlib
import re
import subprocess
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = pathlib.Path(os.environ.get("HELPER_PACKAGE_DIR", REPO / "build" / "packages"))
VERSION = re.search(r"project\(mirondel_helper VERSION (\d+\.\d+\.\d+)", (REPO / "CMakeLists.txt").read_text())[1]
DEB = PACKAGES / f"mirondel-helper_{VERSION}_amd64.deb"
BINARY = "usr/libexec/mirondel/mirondel-helper"
UNIT = "lib/systemd/system/mirondel-helper.service"
DOCS = "usr/share/doc/mirondel-helper"


@pytest.fixture(scope="module")
def deb():
    if not DEB.exists():
        pytest.skip(f"{DEB} not built (bash scripts/package CORE)")
    return DEB


@pytest.fixture(scope="module")
def root(deb):
    with tempfile.TemporaryDirectory(prefix="deb-root-") as d:
        subprocess.run(["dpkg-deb", "-x", str(deb), d], check=True)
        yield pathlib.Path(d)


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)


def test_control_data(deb):
    fields = dict(line.split(": ", 1) for line in run("dpkg-deb", "-f", str(deb)).stdout.splitlines()
                  if ": " in line and not line.startswith(" "))
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == ("mirondel-helper", VERSION, "amd64")
    info = run("dpkg-deb", "-I", str(deb)).stdout
    for script in ("postinst", "prerm", "postrm"):
        assert re.search(rf"^\s+\d+ bytes,\s+\d+ lines\s+\*\s+{script}\s", info, re.M), info


def test_contents_owners_and_modes(deb):
    listing = {}
    for line in run("dpkg-deb", "-c", str(deb)).stdout.splitlines():
        mode, owner, _size, _date, _time, name = line.split(maxsplit=5)
        listing[name.removeprefix("./")] = (mode, owner)
    expected = {
        BINARY: ("-rwxr-xr-x", "root/root"),
        UNIT: ("-rw-r--r--", "root/root"),
        f"{DOCS}/copyright": ("-rw-r--r--", "root/root"),
        f"{DOCS}/changelog.gz": ("-rw-r--r--", "root/root"),
        "usr/share/lintian/overrides/mirondel-helper": ("-rw-r--r--", "root/root"),
        f"{DOCS}/LICENSE": ("-rw-r--r--", "root/root"),
        f"{DOCS}/THIRD-PARTY-NOTICES.txt": ("-rw-r--r--", "root/root"),
    }
    assert {k: listing.get(k) for k in expected} == expected
    files = sorted(k for k, (mode, _) in listing.items() if not mode.startswith("d"))
    assert files == sorted(expected)


def test_lintian_reports_no_error_or_warning(deb):
    r = run("lintian", "--tag-display-limit", "0", str(deb))
    findings = [l for l in r.stdout.splitlines() if l.startswith(("E:", "W:"))]
    assert findings == [] and r.returncode == 0, r.stdout + r.stderr


def test_unpacked_the_unit_runs_the_stripped_binary(root):
    unit = (root / UNIT).read_text()
    [exec_start] = re.findall(r"^ExecStart=(\S+)$", unit, re.M)
    assert exec_start == "/" + BINARY
    assert re.search(r"^Type=notify$", unit, re.M) and re.search(r"^KillMode=process$", unit, re.M)
    binary = root / BINARY
    assert os.access(binary, os.X_OK)
    sections = run("readelf", "-S", "-W", str(binary)).stdout
    assert ".gnu_debuglink" in sections and ".debug_info" not in sections
    assert "Requesting program interpreter" not in run("readelf", "-l", str(binary)).stdout  # static
    # Outside systemd it refuses, and says how it is run.
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    r = run(str(binary), env=env)
    assert r.returncode == 1
    [line] = r.stderr.splitlines()
    assert line.startswith("Error: ") and "1063" in line
    assert "systemctl enable --now mirondel-helper" in line and "scripts/devsm.py" in line
    notices = (root / DOCS / "THIRD-PARTY-NOTICES.txt").read_text()
    for needle in ("Boost Software License - Version 1.0", "Tatsuhiro Tsujikawa", "OpenSSL",
                   "GNU LESSER GENERAL PUBLIC LICENSE", "GCC RUNTIME LIBRARY EXCEPTION"):
        assert needle in notices, needle
    assert "/usr/share/doc/mirondel-helper/THIRD-PARTY-NOTICES.txt" in (root / DOCS / "copyright").read_text()


SERVICE = "mirondel-helper.service"
RELOAD = "systemctl --system daemon-reload"
STOP = f"deb-systemd-invoke stop {SERVICE}"
SCRIPT_CASES = [  # script, its argument, whether systemd runs -> the commands it runs, in order
    ("postinst", "configure", False, []),
    ("postinst", "configure", True, [RELOAD, f"deb-systemd-helper enable {SERVICE}",
                                     f"deb-systemd-invoke restart {SERVICE}"]),
    ("postinst", "abort-upgrade", True, []),
    ("prerm", "remove", True, [STOP]),
    ("prerm", "upgrade", True, [STOP]),
    ("prerm", "deconfigure", True, [STOP]),
    ("prerm", "remove", False, []),
    ("prerm", "failed-upgrade", True, []),
    ("postrm", "remove", True, [f"deb-systemd-helper disable {SERVICE}", RELOAD]),
    ("postrm", "purge", True, [f"deb-systemd-helper purge {SERVICE}", RELOAD]),
    ("postrm", "remove", False, [f"deb-systemd-helper disable {SERVICE}"]),
    ("postrm", "upgrade", True, []),
]


@pytest.fixture(scope="module")
def control(deb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("control")
    subprocess.run(["dpkg-deb", "-e", str(deb), str(folder)], check=True)
    return folder


@pytest.mark.parametrize("script, argument, systemd, calls", SCRIPT_CASES,
                         ids=[f"{s} {a}{' under systemd' if d else ''}" for s, a, d, _ in SCRIPT_CASES])
def test_maintainer_scripts_act_on_the_unit_only_through_debians_helpers(control, script, argument, systemd,
                                                                         calls, tmp_path):
    """systemctl itself only reloads (lintian's rule); stands-ins on PATH
    record every command."""
    fake = tmp_path / "bin"
    fake.mkdir()
    log = tmp_path / "calls"
    for name in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
        (fake / name).write_text(f'#!/bin/sh\necho "{name} $*" >> {log}\n')
        (fake / name).chmod(0o755)
    # A private /run tells the script whether systemd runs.
    make = "mkdir -p /run/systemd/system && " if systemd else ""
    r = run("unshare", "--mount", "--propagation", "private", "sh", "-c",
            f"mount -t tmpfs none /run && {make}PATH={fake}:$PATH sh {control}/{script} {argument}")
    assert r.returncode == 0, r.stderr
    assert (log.read_text().splitlines() if log.exists() else []) == calls
