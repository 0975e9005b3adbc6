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
CTL = "usr/bin/mirondel-ctl"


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
    # Depends as dpkg-shlibdeps gives them: each shared library's package with
    # the least version that has every symbol the helper uses.
    depends = {d.split(" ")[0]: d for d in fields["Depends"].split(", ")}
    assert {"libc6", "libnghttp2-14", "libssl3", "libsystemd0", "libstdc++6", "libgcc-s1"} <= depends.keys(), fields
    assert re.fullmatch(r"libc6 \(>= 2\.\d+\)", depends["libc6"]), fields


def test_contents_owners_and_modes(deb):
    listing = {}
    for line in run("dpkg-deb", "-c", str(deb)).stdout.splitlines():
        mode, owner, _size, _date, _time, name = line.split(maxsplit=5)
        listing[name.removeprefix("./")] = (mode, owner)
    expected = {
        BINARY: ("-rwxr-xr-x", "root/root"),
        CTL: ("-rwxr-xr-x", "root/root"),
        "usr/share/man/man1/mirondel-ctl.1.gz": ("-rw-r--r--", "root/root"),
        "usr/share/bash-completion/completions/mirondel-ctl": ("-rw-r--r--", "root/root"),
        UNIT: ("-rw-r--r--", "root/root"),
        f"{DOCS}/copyright": ("-rw-r--r--", "root/root"),
        f"{DOCS}/changelog.gz": ("-rw-r--r--", "root/root"),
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
    # The helper divides its cgroup: the core in one of its own, ended as a whole.
    assert re.search(r"^Delegate=yes$", unit, re.M)
    binary = root / BINARY
    assert os.access(binary, os.X_OK)
    sections = run("readelf", "-S", "-W", str(binary)).stdout
    assert ".gnu_debuglink" in sections and ".debug_info" not in sections
    # Debian's shared libraries, so that their security updates reach the helper.
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", run("readelf", "-d", str(binary)).stdout)
    assert {"libnghttp2.so.14", "libcrypto.so.3", "libsystemd.so.0", "libc.so.6"} <= set(needed), needed
    ldd = run("ldd", str(binary)).stdout
    assert "not found" not in ldd and re.search(r"libcrypto\.so\.3 => /(usr/)?lib/x86_64-linux-gnu/", ldd), ldd
    # Outside systemd it refuses, and says how it is run.
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    r = run(str(binary), env=env)
    assert r.returncode == 1
    [line] = r.stderr.splitlines()
    assert line.startswith("Error: ") and "1063" in line
    assert "systemctl enable --now mirondel-helper" in line and "scripts/devsm.py" in line
    notices = (root / DOCS / "THIRD-PARTY-NOTICES.txt").read_text()
    for needle in ("Boost Software License - Version 1.0", "GCC RUNTIME LIBRARY EXCEPTION"):
        assert needle in notices, needle
    # The shared libraries' notices come with their own packages.
    assert "Tatsuhiro Tsujikawa" not in notices
    assert "/usr/share/doc/mirondel-helper/THIRD-PARTY-NOTICES.txt" in (root / DOCS / "copyright").read_text()


SERVICE = "mirondel-helper.service"
RELOAD = "systemctl --system daemon-reload"
HELPER = "deb-systemd-helper"
ENABLE = [f"{HELPER} unmask {SERVICE}", f"{HELPER} --quiet was-enabled {SERVICE}", f"{HELPER} enable {SERVICE}"]
KEEP_DISABLED = ENABLE[:2] + [f"{HELPER} update-state {SERVICE}"]
SCRIPT_CASES = [  # script, its arguments, whether systemd runs, whether the unit was enabled -> the commands run
    ("postinst", "configure", False, True, ENABLE),
    ("postinst", "configure", True, True, ENABLE + [RELOAD, f"deb-systemd-invoke start {SERVICE}"]),
    # An upgrade restarts rather than stop and start; a disabled unit stays so.
    ("postinst", "configure 0.1.0", True, True, ENABLE + [RELOAD, f"deb-systemd-invoke restart {SERVICE}"]),
    ("postinst", "configure 0.1.0", True, False, KEEP_DISABLED + [RELOAD, f"deb-systemd-invoke restart {SERVICE}"]),
    ("prerm", "remove", True, True, [f"deb-systemd-invoke stop {SERVICE}"]),
    ("prerm", "upgrade 0.1.1", True, True, []),
    ("prerm", "remove", False, True, []),
    ("postrm", "remove", True, True, [RELOAD]),
    ("postrm", "purge", True, True, [f"{HELPER} purge {SERVICE}"]),
    ("postrm", "upgrade 0.1.1", True, True, []),
]


@pytest.fixture(scope="module")
def control(deb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("control")
    subprocess.run(["dpkg-deb", "-e", str(deb), str(folder)], check=True)
    return folder


@pytest.mark.parametrize("script, argument, systemd, enabled, calls", SCRIPT_CASES,
                         ids=[f"{s} {a}{' under systemd' if d else ''}{'' if e else ', disabled'}"
                              for s, a, d, e, _ in SCRIPT_CASES])
def test_maintainer_scripts_act_on_the_unit_only_through_debians_helpers(control, script, argument, systemd,
                                                                         enabled, calls, tmp_path):
    """debhelper's snippets with the options the package needs; systemctl
    itself only reloads (lintian's rule). Stand-ins on PATH record every
    command."""
    fake = tmp_path / "bin"
    fake.mkdir()
    log = tmp_path / "calls"
    for name in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
        answer = "" if enabled else 'case "$*" in *was-enabled*) exit 1;; esac\n'
        (fake / name).write_text(f'#!/bin/sh\necho "{name} $*" >> {log}\n{answer}')
        (fake / name).chmod(0o755)
    # A private /run tells the script whether systemd runs.
    make = "mkdir -p /run/systemd/system && " if systemd else ""
    r = run("unshare", "--mount", "--propagation", "private", "sh", "-c",
            f"mount -t tmpfs none /run && {make}PATH={fake}:$PATH sh {control}/{script} {argument}")
    assert r.returncode == 0, r.stderr
    assert (log.read_text().splitlines() if log.exists() else []) == calls
