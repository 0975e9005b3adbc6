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
# Where prerm looks for the unit's cgroup: the unified hierarchy, /sys/fs/cgroup
# or .../unified in a hybrid layout (this host's may be either).
CGROUP2 = next((fields[1] for fields in map(str.split, pathlib.Path("/proc/self/mounts").read_text().splitlines())
                if fields[2] == "cgroup2"), None)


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
    # The core's standard error is kept across a restart of the helper.
    [store] = re.findall(r"^FileDescriptorStoreMax=(\d+)$", unit, re.M)
    assert int(store) >= 1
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
    # A private /run tells the script whether systemd runs; an empty cgroup
    # folder keeps prerm's ending of a core away from the host's.
    make = "mkdir -p /run/systemd/system && " if systemd else ""
    r = run("unshare", "--mount", "--propagation", "private", "sh", "-c",
            f"mount -t tmpfs none /run && {'mount -t tmpfs none ' + CGROUP2 + ' && ' if CGROUP2 else ''}"
            f"{make}PATH={fake}:$PATH sh {control}/{script} {argument}")
    assert r.returncode == 0, r.stderr
    assert (log.read_text().splitlines() if log.exists() else []) == calls


KILL_CASES = [  # prerm's argument, whether the unit's cgroup still holds processes -> whether they are ended
    ("remove", True, True),
    ("remove", False, False),
    ("upgrade 0.1.1", True, False),
    ("deconfigure", True, False),
]


@pytest.mark.parametrize("argument, populated, ended", KILL_CASES,
                         ids=[f"{a}{'' if p else ', empty'}" for a, p, _ in KILL_CASES])
def test_prerm_ends_what_is_left_in_the_units_cgroup_after_the_stop_on_removal_only(control, argument, populated,
                                                                                   ended, tmp_path):
    """A cgroup folder of tmpfs in place of the kernel's, in a mount namespace
    of its own, which empties as the kernel's would once cgroup.kill is
    written to; the stop's stand-in records what cgroup.kill held then."""
    if CGROUP2 is None:
        pytest.skip("no cgroup2 mount here to stand in for")
    unit = f"{CGROUP2}/system.slice/mirondel-helper.service"
    fake = tmp_path / "bin"
    fake.mkdir()
    log = tmp_path / "calls"
    (fake / "deb-systemd-invoke").write_text(
        f'#!/bin/sh\necho "deb-systemd-invoke $* (cgroup.kill: $(cat {unit}/cgroup.kill))" >> {log}\n')
    (fake / "deb-systemd-invoke").chmod(0o755)
    script = f"""set -e
mount -t tmpfs none /run
mkdir -p /run/systemd/system
mount -t tmpfs none {CGROUP2}
mkdir -p {unit}
echo 'populated {int(populated)}' > {unit}/cgroup.events
: > {unit}/cgroup.kill
(while [ ! -s {unit}/cgroup.kill ]; do sleep 0.05; done; echo 'populated 0' > {unit}/cgroup.events) &
emptier=$!
status=0
PATH={fake}:$PATH sh {control}/prerm {argument} || status=$?
kill $emptier 2>/dev/null || true
echo "cgroup.kill $(cat {unit}/cgroup.kill)" >> {log}
exit $status
"""
    r = run("unshare", "--mount", "--propagation", "private", "sh", "-c", script)
    assert r.returncode == 0, r.stderr
    stop = [f"deb-systemd-invoke stop {SERVICE} (cgroup.kill: )"] if argument == "remove" else []
    assert log.read_text().splitlines() == stop + ["cgroup.kill 1" if ended else "cgroup.kill "]
