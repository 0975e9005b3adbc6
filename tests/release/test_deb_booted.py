"""The Linux release package in a booted Debian 12 with a real systemd: install,
status, the journal after a failure, upgrade, policy-rc.d and purge, as an
administrator meets them.

Needs root, systemd-nspawn and debootstrap (scripts/setup), the package of
`bash scripts/package` and one numbered a patch higher (scripts/test builds
both). The Debian tree is made once under build/nspawn and kept; each run
boots it with a throwaway overlay, so the tree stays as debootstrap left it.
Skipped, with the reason, where a container cannot boot."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = pathlib.Path(os.environ.get("HELPER_PACKAGE_DIR", REPO / "build" / "packages"))
VERSION = re.search(r"project\(mirondel_helper VERSION (\d+\.\d+\.\d+)", (REPO / "CMakeLists.txt").read_text())[1]
NEXT = ".".join(VERSION.split(".")[:2] + [str(int(VERSION.split(".")[2]) + 1)])
TREE = pathlib.Path(os.environ.get("HELPER_NSPAWN_TREE", REPO / "build" / "nspawn" / "bookworm"))
CONSOLE = REPO / "build" / "nspawn" / "console.log"
UNIT = "mirondel-helper.service"
PORTS = [49890, 50090, 50190, 50290, 50390]
# What the tree needs beyond the package's own Depends: systemd as init, and
# the tools the checks run.
BASE = ["systemd", "systemd-sysv", "dbus", "procps", "curl"]
# The Linux test core the packages are bound to (scripts/test builds them so).
TEST_CORE = REPO / "build" / "linux" / "test-core"


def deb(version):
    return PACKAGES / f"mirondel-helper_{version}_amd64.deb"


def depends_of(path):
    field = subprocess.run(["dpkg-deb", "-f", str(path), "Depends"], capture_output=True, text=True,
                           check=True).stdout
    return [d.strip().split(" ")[0] for d in field.split(",") if d.strip()]


def ensure_tree(packages):
    """The cached tree, made or completed with what `packages` names."""
    if not (TREE / "etc" / "os-release").exists():
        partial = TREE.with_name(TREE.name + ".partial")
        shutil.rmtree(partial, ignore_errors=True)
        partial.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["debootstrap", "--variant=minbase", "--include=" + ",".join(packages), "bookworm",
                        str(partial)], check=True, capture_output=True, timeout=1800)
        partial.rename(TREE)
    missing = [p for p in packages
               if subprocess.run(["dpkg", "--root", str(TREE), "-s", p], capture_output=True).returncode != 0]
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        for step in (["apt-get", "update", "-q"], ["apt-get", "install", "-y", "-q", "--no-install-recommends",
                                                    *missing]):
            subprocess.run(["chroot", str(TREE), *step], check=True, capture_output=True, env=env, timeout=1800)


def cgroup_of_our_own(name):
    """A cgroup v2 folder beneath this process's, made for one container.

    With --keep-unit the container's systemd takes the cgroup nspawn runs in
    as its root and makes system.slice/... in it: two containers started from
    one cgroup would share their units' cgroups, and one helper would end the
    core it finds there of the other's."""
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        if fields[fields.index("-") + 1] == "cgroup2":
            mount = fields[4]
            break
    else:
        return None
    own = next(l[3:] for l in pathlib.Path("/proc/self/cgroup").read_text().splitlines() if l.startswith("0::"))
    folder = pathlib.Path(mount + own.rstrip("/")) / name
    folder.mkdir(exist_ok=True)
    return folder


def remove_cgroup(folder):
    """Bottom up, as the kernel removes only empty cgroups; one still in use stays."""
    for below in sorted((p for p in folder.rglob("*") if p.is_dir()), key=lambda p: len(p.parts), reverse=True) + [
            folder]:
        try:
            below.rmdir()
        except OSError as e:
            print(f"{below} kept: {e}")


class Container:
    """A booted container; `sh` runs a command inside it as root."""

    def __init__(self):
        # nspawn keeps state under /run by this name: two runs on one host must not share it.
        name = f"mirondel-release-test-{os.getpid()}"
        argv = ["systemd-nspawn", "-q", "-b", "-D", str(TREE), "--private-network", "--volatile=overlay",
                f"--bind-ro={PACKAGES}:/packages", f"--bind-ro={TEST_CORE}:/built/test-core", f"--machine={name}"]
        self.cgroup = None
        enter = None
        if not pathlib.Path("/run/systemd/system").is_dir():  # the host's PID 1 is not systemd
            argv += ["--register=no", "--keep-unit"]
            self.cgroup = cgroup_of_our_own(name)
            if self.cgroup is not None:
                procs = str(self.cgroup / "cgroup.procs")

                def enter():
                    with open(procs, "w") as f:
                        f.write("0")
        CONSOLE.parent.mkdir(parents=True, exist_ok=True)
        self.console = open(CONSOLE, "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
                                     preexec_fn=enter)
        self.leader = None

    def boot(self, timeout=120):
        deadline = time.monotonic() + timeout
        while self.leader is None and time.monotonic() < deadline and self.proc.poll() is None:
            children = pathlib.Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
            inits = [c for c in children if pathlib.Path(f"/proc/{c}/comm").read_text().strip() == "systemd"]
            if inits:
                self.leader = inits[0]
            else:
                time.sleep(0.2)
        if self.leader is None:
            return False
        # systemctl waits for the boot only once the manager's socket is there.
        while self.sh("test -S /run/systemd/private", check=False).returncode != 0:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                return False
            time.sleep(0.2)
        r = self.sh("systemctl is-system-running --wait", check=False, timeout=timeout)
        return r.stdout.strip() in ("running", "degraded")

    def sh(self, command, check=True, timeout=120):
        r = subprocess.run(["nsenter", "-t", self.leader, "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w",
                            "/bin/sh", "-c", command], capture_output=True, text=True, timeout=timeout,
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})
        if check:
            assert r.returncode == 0, f"{command}: {r.returncode}\n{r.stdout}{r.stderr}"
        return r

    def close(self):
        if self.leader is not None:
            self.sh("systemctl poweroff", check=False)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.console.close()
        if self.cgroup is not None:
            remove_cgroup(self.cgroup)


@pytest.fixture(scope="module")
def box():
    for p in (deb(VERSION), deb(NEXT)):
        if not p.exists():
            pytest.skip(f"{p} not built (bash scripts/package CORE; HELPER_PACKAGE_VERSION={NEXT} for the other)")
    if not TEST_CORE.exists():
        pytest.skip(f"{TEST_CORE} not built")
    for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is missing (scripts/setup installs it)")
    if os.geteuid() != 0:
        pytest.skip("a container is booted by root only")
    ensure_tree(sorted(set(BASE + depends_of(deb(VERSION)) + depends_of(deb(NEXT)))))
    c = Container()
    try:
        if not c.boot():
            log = CONSOLE.read_text(errors="replace")[-2000:]
            pytest.skip(f"systemd-nspawn could not boot {TREE} here:\n{log}")
        yield c
    finally:
        c.close()


def state(box):
    """(is-enabled, is-active) of the unit; 'not-found' once nothing is left."""
    enabled = box.sh(f"systemctl is-enabled {UNIT}", check=False).stdout.strip() or "not-found"
    active = box.sh(f"systemctl is-active {UNIT}", check=False).stdout.strip()
    return enabled, active


def install(box, version):
    box.sh(f"DEBIAN_FRONTEND=noninteractive dpkg -i /packages/mirondel-helper_{version}_amd64.deb")


def purge(box):
    box.sh("dpkg --purge mirondel-helper >/dev/null 2>&1 || true; rm -f /usr/sbin/policy-rc.d")


def request(box, method, path):
    """The answer to a request on the first port, through bash alone."""
    return box.sh(f"exec bash -c 'exec 3<>/dev/tcp/127.0.0.1/49890 && printf \"{method} {path} HTTP/1.1\\r\\n"
                  "Host: 127.0.0.1:49890\\r\\nConnection: close\\r\\nContent-Length: 0\\r\\n\\r\\n\" >&3 && "
                  "cat <&3'", check=False).stdout


def ping(box):
    return request(box, "GET", "/ping")


def shown(box, *properties):
    out = box.sh(f"systemctl show {' '.join('-p ' + p for p in properties)} {UNIT}").stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def first_invocation(box, since, priority):
    """The journal's lines of the unit at `priority` from its first run since `since`: it is
    restarted 5 s after a failure, and the next run may fail too."""
    entries = [json.loads(line) for line in box.sh(f"journalctl -u {UNIT} --since {since} -p {priority} -o json "
                                                    "--no-pager").stdout.splitlines()]
    runs = [e["_SYSTEMD_INVOCATION_ID"] for e in entries if "_SYSTEMD_INVOCATION_ID" in e]
    return [e["MESSAGE"] for e in entries if runs and e.get("_SYSTEMD_INVOCATION_ID") == runs[0]]


def start_core_with_children(box):
    """The pids of a test core that the helper started, of its child and of
    a detached child: (child, detached, core)."""
    box.sh("install -D -m 755 /built/test-core /opt/mirondel-test/test-core")
    api = "curl -s --max-time 30 http://127.0.0.1:49890"
    body = '{"path": "/opt/mirondel-test/test-core", "arg": "child 600000;detached 600000;pid;sleep 600000"}'
    assert box.sh(f"{api}/start -H 'Content-Type: application/json' -d '{body}'").stdout == ""
    logs = ""
    deadline = time.monotonic() + 10
    while logs.count("\n") < 3 and time.monotonic() < deadline:
        logs = box.sh(f"{api}/logs").stdout.replace("\n\n", "\n")
    assert [line.split()[0] for line in logs.splitlines() if line] == ["child", "detached", "pid"]
    return [int(line.split()[1]) for line in logs.splitlines() if line]


def alive(box, pids):
    """Those of `pids` that run (a zombie has ended)."""
    running = "test -e /proc/{0} && ! grep -q '^State:.*Z' /proc/{0}/status"
    return [pid for pid in pids if box.sh(running.format(pid), check=False).returncode == 0]


def test_install_enables_and_starts_a_helper_linked_to_debians_libraries(box):
    purge(box)
    install(box, VERSION)
    assert state(box) == ("enabled", "active")
    status = box.sh(f"systemctl status --no-pager {UNIT}").stdout
    assert "Active: active (running)" in status, status
    assert f'Status: "RUNNING: mirondel-helper {VERSION} listening on 127.0.0.1:49890"' in status, status
    assert ping(box).startswith("HTTP/1.1 200 OK")
    ldd = box.sh("ldd /usr/libexec/mirondel/mirondel-helper").stdout
    for lib in ("libnghttp2.so.14", "libcrypto.so.3", "libsystemd.so.0", "libc.so.6"):
        assert re.search(rf"^\s+{re.escape(lib)} => /lib/x86_64-linux-gnu/{re.escape(lib)} ", ldd, re.M), ldd


def test_a_failure_is_in_the_journal_at_priority_err_and_the_unit_failed_with_the_reason(box):
    purge(box)
    install(box, VERSION)
    box.sh(f"systemctl stop {UNIT}")
    # Every port of the table taken: the helper tries each and gives up.
    listeners = " ".join(f"-l 127.0.0.1:{p}" for p in PORTS)
    box.sh(f"systemd-run --unit=port-holder systemd-socket-activate {listeners} sleep infinity")
    try:
        last = f"{PORTS[-1]:04X}"
        box.sh(f"for i in $(seq 600); do grep -q ':{last} 00000000:0000 0A' /proc/net/tcp && exit 0; sleep 0.1; done;"
               " exit 1")
        since = box.sh("date +@%s").stdout.strip()
        box.sh(f"systemctl start {UNIT}", check=False)
        # journald reads the stream on its own time: the line may come after the unit stopped.
        journal = f"journalctl -u {UNIT} --since {since} -o cat --no-pager"
        box.sh(f"for i in $(seq 600); do {journal} -p err | grep -q . && exit 0; sleep 0.1; done; exit 1")
        box.sh(f"for i in $(seq 600); do systemctl is-active -q {UNIT} || exit 0; sleep 0.1; done; exit 1")
        errors = first_invocation(box, since, "err")
        warnings = "\n".join(first_invocation(box, since, "warning..warning"))
        failed = shown(box, "Result", "ExecMainStatus", "StatusText")
        exited = box.sh(f"{journal} _PID=1").stdout
    finally:
        box.sh("systemctl stop port-holder")
    assert len(errors) == 1 and errors[0].startswith("VelqoraHelperService failed: Service run error: "), errors
    # Failed, not stopped: systemd says so and shows why.
    assert (failed["Result"], failed["ExecMainStatus"]) == ("exit-code", "69"), failed
    assert failed["StatusText"] == "STOPPED (exit code 575): " + errors[0], failed
    assert "status=69/UNAVAILABLE" in exited, exited
    assert "Address already in use (os error 98)" in errors[0]
    # The bind failures before it are warnings, not errors.
    assert [w for w in warnings.splitlines() if w.startswith("helper: bind")] == [
        f"helper: bind 127.0.0.1:{p} — Address already in use (os error 98)" for p in PORTS]


def test_shutdown_brings_the_helper_back_after_5_seconds(box):
    purge(box)
    install(box, VERSION)
    before = shown(box, "MainPID", "NRestarts")
    sent = time.monotonic()
    assert request(box, "POST", "/shutdown").startswith("HTTP/1.1 200 OK")
    deadline = sent + 60
    while True:
        now = shown(box, "MainPID", "NRestarts", "ActiveState")
        if now["MainPID"] not in ("0", before["MainPID"]) and now["ActiveState"] == "active":
            break
        assert time.monotonic() < deadline, (before, now)
        time.sleep(0.2)
    back = time.monotonic() - sent
    assert ping(box).startswith("HTTP/1.1 200 OK")
    assert int(now["NRestarts"]) == int(before["NRestarts"]) + 1, (before, now)
    # systemd's RestartSec, counted from the exit, which comes 100 ms after the answer.
    assert back >= 5, back
    assert shown(box, "StatusText")["StatusText"] == f"RUNNING: mirondel-helper {VERSION} listening on 127.0.0.1:49890"


def test_an_upgrade_restarts_an_enabled_helper_and_leaves_a_disabled_one_disabled(box):
    purge(box)
    install(box, VERSION)
    before = box.sh(f"systemctl show -P MainPID {UNIT}").stdout.strip()
    install(box, NEXT)
    assert state(box) == ("enabled", "active")
    after = box.sh(f"systemctl show -P MainPID {UNIT}").stdout.strip()
    assert before != after and after != "0"
    status = box.sh(f"systemctl show -P StatusText {UNIT}").stdout.strip()
    assert status == f"RUNNING: mirondel-helper {NEXT} listening on 127.0.0.1:49890"

    purge(box)
    install(box, VERSION)
    box.sh(f"systemctl disable --now {UNIT}")
    install(box, NEXT)
    assert box.sh("dpkg-query -W -f '${Version}' mirondel-helper").stdout == NEXT
    assert state(box) == ("disabled", "inactive")


def test_policy_rc_d_forbidding_starts_is_honoured(box):
    purge(box)
    box.sh("printf '#!/bin/sh\\nexit 101\\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d")
    install(box, VERSION)
    assert state(box) == ("enabled", "inactive")
    install(box, NEXT)  # nor restarted on an upgrade
    assert state(box) == ("enabled", "inactive")
    box.sh("rm /usr/sbin/policy-rc.d")


def test_purge_leaves_nothing(box):
    purge(box)
    install(box, VERSION)
    assert state(box) == ("enabled", "active")
    box.sh("dpkg --purge mirondel-helper")
    assert state(box)[0] == "not-found"
    left = box.sh("ls -d /usr/libexec/mirondel /lib/systemd/system/mirondel-helper.service "
                  "/usr/share/doc/mirondel-helper /etc/systemd/system/*/mirondel-helper.service "
                  "/var/lib/systemd/deb-systemd-helper-enabled/*mirondel-helper* "
                  "/var/lib/systemd/deb-systemd-helper-enabled/*/mirondel-helper* "
                  "/var/lib/systemd/deb-systemd-helper-masked/mirondel-helper* 2>/dev/null", check=False).stdout
    assert left == ""
    assert box.sh("pgrep -x mirondel-helper", check=False).returncode == 1
    assert box.sh(f"systemctl list-unit-files --no-legend {UNIT}", check=False).stdout.strip() == ""


def test_systemd_gets_every_report_of_a_start_and_a_stop(box):
    """The reports as systemd's own debug log records them: readiness once it
    serves, more time asked while starting and stopping, STOPPING=1 at the end."""
    purge(box)
    install(box, VERSION)
    box.sh("systemctl log-level debug")
    try:
        since = box.sh("date +@%s").stdout.strip()
        box.sh(f"systemctl restart {UNIT}")
        box.sh(f"systemctl stop {UNIT}")
        pid1 = box.sh(f"journalctl _PID=1 -u {UNIT} --since {since} -o cat --no-pager").stdout
    finally:
        box.sh("systemctl log-level info")
    reports = [dict(kv.split("=", 1) for kv in m.split(", "))
               for m in re.findall(r"Got notification message from PID \d+ \((.*)\)$", pid1, re.M)]
    started = next(i for i, r in enumerate(reports) if r.get("X_SERVICE_STATE") == "2")
    seen = [(r.get("X_SERVICE_STATE"), r.get("STATUS"), "READY" in r, "STOPPING" in r, r.get("EXTEND_TIMEOUT_USEC"))
            for r in reports[started:]]
    assert seen[0][0] == "2" and seen[0][4] is not None, seen
    assert ("4", "RUNNING", True, False, None) in seen, seen
    assert seen[-2][:4] == ("3", "STOP_PENDING", False, True) and seen[-2][4] is not None, seen
    assert seen[-1] == ("1", "STOPPED (exit code 0)", False, True, None), seen
    assert (None, f"RUNNING: mirondel-helper {VERSION} listening on 127.0.0.1:49890", False, False, None) in seen


def test_a_stop_ends_the_core_and_all_it_started_in_the_units_cgroup(box):
    """Delegate=yes: the helper moves itself into .../helper, every core goes
    into .../core, and a stop ends the core with its children, a detached one
    too; the unit stops and starts again with the divided cgroup."""
    purge(box)
    install(box, VERSION)
    started = start_core_with_children(box)
    api = "curl -s --max-time 30 http://127.0.0.1:49890"

    def cgroup(pid):
        return box.sh(f"sed -n 's/^0:://p' /proc/{pid}/cgroup").stdout.strip()

    unit = f"/system.slice/{UNIT}"
    assert {cgroup(pid) for pid in started} == {unit + "/core"}
    helper = box.sh(f"systemctl show -p MainPID --value {UNIT}").stdout.strip()
    assert cgroup(helper) == unit + "/helper"

    box.sh(f"{api}/stop -X POST")
    assert alive(box, started) == []
    box.sh(f"systemctl stop {UNIT} && systemctl start {UNIT}")
    assert state(box) == ("enabled", "active")
    purge(box)


def test_the_core_is_taken_over_across_a_restart_and_a_crash_of_the_helper(box):
    """systemctl restart, then kill -9 of the helper (back after RestartSec):
    each next helper reports the same core, reads on from its standard error
    (kept in the unit's descriptor store, also lines written while no helper
    ran) and a stop ends it."""
    purge(box)
    install(box, VERSION)
    box.sh("install -D -m 755 /built/test-core /opt/mirondel-test/test-core; rm -f /run/go-1 /run/go-2")
    api = "curl -s --max-time 30 http://127.0.0.1:49890"
    body = ('{"path": "/opt/mirondel-test/test-core", '
            '"arg": "pid;await /run/go-1;lines 1;await /run/go-2;lines 2;sleep 600000"}')
    assert box.sh(f"{api}/start -H 'Content-Type: application/json' -d '{body}'").stdout == ""

    def logs_until(expected):
        deadline = time.monotonic() + 30
        while (logs := box.sh(f"{api}/logs", check=False).stdout) != expected and time.monotonic() < deadline:
            time.sleep(0.1)
        return logs

    def core_pid():
        # READY=1 comes just before the listener binds.
        deadline = time.monotonic() + 30
        while not (answer := ping(box)).startswith("HTTP/1.1 200 OK") and time.monotonic() < deadline:
            time.sleep(0.1)
        found = re.search(r"^core-pid: (\d+)\r?$", answer, re.M)
        if not found or int(found[1]) != core:
            # What a failure needs to be understood: the answer, the unit's story, the cgroup.
            print(answer)
            print(box.sh(f"journalctl -u {UNIT} -o short-monotonic --no-pager | tail -60", check=False).stdout)
            print(box.sh(f"systemctl status --no-pager {UNIT}; ps -eo pid,ppid,lstart,stat,args", check=False).stdout)
        return found and int(found[1])

    deadline = time.monotonic() + 10
    while not (logs := box.sh(f"{api}/logs").stdout).startswith("pid ") and time.monotonic() < deadline:
        time.sleep(0.1)
    core = int(logs.split()[1])

    box.sh(f"systemctl restart {UNIT}")
    assert core_pid() == core
    box.sh("touch /run/go-1")
    assert logs_until("line 1\n") == "line 1\n"

    helper = shown(box, "MainPID")["MainPID"]
    box.sh(f"kill -9 {helper}; while kill -0 {helper} 2>/dev/null; do sleep 0.05; done; touch /run/go-2")
    deadline = time.monotonic() + 60
    while not ping(box).startswith("HTTP/1.1 200 OK") and time.monotonic() < deadline:
        time.sleep(0.2)
    assert core_pid() == core
    assert logs_until("line 1\n\nline 2\n") == "line 1\n\nline 2\n"

    box.sh(f"{api}/stop -X POST")
    assert box.sh(f"test -e /proc/{core}", check=False).returncode != 0
    assert "core-state: none" in ping(box)
    purge(box)


def test_removal_ends_the_core_and_all_it_started(box):
    """A stop of the service leaves the core running; apt's remove and purge
    take it along before the files go."""
    for command in ("apt-get remove -y -q mirondel-helper", "apt-get purge -y -q mirondel-helper"):
        purge(box)
        install(box, VERSION)
        started = start_core_with_children(box)
        box.sh(f"DEBIAN_FRONTEND=noninteractive {command}")
        assert alive(box, started) == [], command
        assert box.sh("test -e /usr/libexec/mirondel/mirondel-helper", check=False).returncode == 1
    purge(box)


def test_an_upgrade_keeps_the_core_running_and_a_removal_after_it_ends_it(box):
    purge(box)
    install(box, VERSION)
    started = start_core_with_children(box)
    helper = box.sh(f"systemctl show -P MainPID {UNIT}").stdout.strip()
    install(box, NEXT)
    assert box.sh(f"systemctl show -P MainPID {UNIT}").stdout.strip() not in (helper, "0")
    assert box.sh(f"systemctl show -P StatusText {UNIT}").stdout.strip().startswith(f"RUNNING: mirondel-helper {NEXT} ")
    # The same processes, still in the core's cgroup, and the new helper's core.
    assert alive(box, started) == started
    deadline = time.monotonic() + 30
    while not (answer := ping(box)).startswith("HTTP/1.1 200 OK") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert re.search(rf"^core-pid: {started[2]}\r?$", answer, re.M), answer
    assert {box.sh(f"sed -n 's/^0:://p' /proc/{pid}/cgroup").stdout.strip() for pid in started} == {
        f"/system.slice/{UNIT}/core"}
    box.sh("DEBIAN_FRONTEND=noninteractive apt-get remove -y -q mirondel-helper")
    assert alive(box, started) == []
    purge(box)
