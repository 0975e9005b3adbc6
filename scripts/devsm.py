#!/usr/bin/env python3
"""Development service manager: the Linux stand-in's counterpart.

Creates a notify socket, starts the service with NOTIFY_SOCKET pointing at it,
prints every status report as it arrives and turns Ctrl-C into SIGTERM (the
STOP control). Where the host lets it (root, a cgroup v2 hierarchy that it can
write), the service starts in a cgroup of its own, delegated to it as systemd's
Delegate=yes does; everything left in it is ended when the run ends.
It keeps a file-descriptor store as systemd does (FDSTORE=1 with FDNAME=,
FDSTOREREMOVE=1): a restart hands what is stored to the next service process
with LISTEN_FDS, LISTEN_FDNAMES and LISTEN_PID, in the same cgroup.
Importable: tests drive `ServiceManager` directly.
"""
import array
import itertools
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

STATE_NAMES = {1: "STOPPED", 2: "START_PENDING", 3: "STOP_PENDING", 4: "RUNNING"}


def parse_report(datagram: bytes) -> dict:
    fields = {}
    for line in datagram.decode("utf-8", "replace").splitlines():
        key, sep, value = line.partition("=")
        if sep:
            fields[key] = value
    return fields


_runs = itertools.count()

# argv[1]: the stored descriptors' numbers in this process, comma-separated;
# then the service's argv.
_LAUNCHER = """
import fcntl, os, sys
fds = [int(n) for n in sys.argv[1].split(",")]
# Above the targets first, so that no move overwrites a descriptor still to move.
moved = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3 + len(fds)) for fd in fds]
for fd in fds:
    os.close(fd)
for i, fd in enumerate(moved):
    os.dup2(fd, 3 + i)
    os.close(fd)
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[2], sys.argv[2:])
"""


def _cgroup2_folder():
    """This process's own cgroup v2 folder, or None."""
    try:
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split() for line in f]
        with open("/proc/self/cgroup") as f:
            [path] = [line.rstrip("\n")[3:] for line in f if line.startswith("0::")]
    except (OSError, ValueError):
        return None
    for fields in mounts:
        dash = fields.index("-")
        if fields[dash + 1] == "cgroup2" and path.startswith(fields[3]):
            point = fields[4].replace("\\040", " ")
            return os.path.join(point, os.path.relpath(path, fields[3]))
    return None


def make_delegated_cgroup():
    """A new cgroup for one run of the service, or None where none can be made."""
    own = _cgroup2_folder()
    if own is None:
        return None
    folder = os.path.join(own, f"devsm-{os.getpid()}-{next(_runs)}")
    try:
        os.mkdir(folder)
    except OSError:
        return None
    return folder


def end_cgroup(folder, timeout=10.0):
    """Ends every process below `folder` and removes it with its children."""
    try:
        with open(os.path.join(folder, "cgroup.kill"), "w") as f:
            f.write("1")
    except OSError:
        pass
    deadline = time.monotonic() + timeout
    for root, dirs, _ in os.walk(folder, topdown=False):
        for d in [os.path.join(root, d) for d in dirs] + ([folder] if root == folder else []):
            while True:
                try:
                    os.rmdir(d)
                    break
                except OSError:
                    # Still populated while the killed processes finish dying.
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.01)


class ServiceManager:
    """Runs one service process and collects its status reports."""

    def __init__(self, argv, stderr=subprocess.PIPE, env=None, on_report=None, cgroup=True):
        """cgroup: start the service in a delegated cgroup where the host
        allows (`self.cgroup` is then its folder), or never (False)."""
        self._dir = tempfile.TemporaryDirectory(prefix="devsm-")
        self.socket_path = os.path.join(self._dir.name, "notify")
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(self.socket_path)
        self.reports = []
        self._cond = threading.Condition()
        self._receiving = threading.Lock()
        self._on_report = on_report
        self._argv, self._stderr = argv, stderr
        self._env = dict(os.environ if env is None else env)
        self._env["NOTIFY_SOCKET"] = self.socket_path
        # (name, fd) in the order stored, as systemd hands them on.
        self.fd_store = []
        self.cgroup = make_delegated_cgroup() if cgroup else None
        self._start()
        self._stop_reader = False
        self._reader = threading.Thread(target=self._read_reports, daemon=True)
        self._reader.start()

    def _start(self):
        argv, env, keep = self._argv, dict(self._env), ()
        with self._cond:
            stored = list(self.fd_store)
        if stored:
            # LISTEN_PID is the service's own number, known only in the child:
            # a small launcher sets it, moves the descriptors to 3.. and execs.
            env["LISTEN_FDS"] = str(len(stored))
            env["LISTEN_FDNAMES"] = ":".join(name for name, _ in stored)
            keep = tuple(fd for _, fd in stored)
            argv = [sys.executable, "-c", _LAUNCHER, ",".join(map(str, keep))] + list(argv)
        procs = os.open(os.path.join(self.cgroup, "cgroup.procs"), os.O_WRONLY) if self.cgroup else None

        def enter_cgroup():
            # In the child before exec: it writes its own number, "0".
            os.write(procs, b"0")

        try:
            self.proc = subprocess.Popen(argv, env=env, stderr=self._stderr, stdin=subprocess.DEVNULL,
                                         pass_fds=keep, preexec_fn=enter_cgroup if procs is not None else None)
        finally:
            if procs is not None:
                os.close(procs)

    def restart(self, sig=signal.SIGTERM, timeout=15.0, while_down=None):
        """Ends the service process with `sig` (SIGKILL: as a crash would) and
        starts the next one, as `systemctl restart` and Restart= do: in the
        same cgroup, with what the store holds. `while_down` runs between."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout)
        # What it stored before it ended is queued still: the next one gets it.
        self._drain()
        if while_down:
            while_down()
        self._start()

    def stored(self, name):
        with self._cond:
            return [fd for n, fd in self.fd_store if n == name]

    def _store(self, report, fds):
        name = report.get("FDNAME", "stored")
        with self._cond:
            if report.get("FDSTOREREMOVE") == "1":
                for n, fd in [e for e in self.fd_store if e[0] == name]:
                    os.close(fd)
                self.fd_store = [e for e in self.fd_store if e[0] != name]
            elif report.get("FDSTORE") == "1":
                self.fd_store.extend((name, fd) for fd in fds)
                fds = []
        for fd in fds:  # sent without FDSTORE=1: systemd closes them too
            os.close(fd)

    def _drain(self):
        """Takes every message queued on the socket, in order."""
        with self._receiving:
            while True:
                try:
                    data, ancillary, _, _ = self._sock.recvmsg(65536, socket.CMSG_SPACE(64 * 4), socket.MSG_DONTWAIT)
                except BlockingIOError:
                    return
                fds = array.array("i")
                for level, kind, payload in ancillary:
                    if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                        fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
                report = parse_report(data)
                if fds or "FDSTORE" in report or "FDSTOREREMOVE" in report:
                    self._store(report, list(fds))  # a store operation, no status report
                    continue
                with self._cond:
                    self.reports.append(report)
                    self._cond.notify_all()
                if self._on_report:
                    self._on_report(report)

    def _read_reports(self):
        while not self._stop_reader:
            ready, _, _ = select.select([self._sock], [], [], 0.1)
            if ready:
                self._drain()

    def wait_for_state(self, state: int, timeout: float = 10.0) -> dict:
        """Waits for a report of `state` and returns it."""
        return self.wait_for_report(lambda r: r.get("X_SERVICE_STATE") == str(state), timeout,
                                    f"no {STATE_NAMES.get(state, state)} report")

    def wait_for_report(self, matches, timeout: float = 10.0, what: str = "no such report") -> dict:
        """Waits for the first report that `matches` and returns it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self.reports:
                    if matches(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{what}; got {self.reports}")
                self._cond.wait(left)

    def states(self):
        with self._cond:
            return [int(r["X_SERVICE_STATE"]) for r in self.reports if "X_SERVICE_STATE" in r]

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout: float = 10.0) -> int:
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # Reports sent just before exit may still be queued on the socket.
        time.sleep(0.05)
        self._stop_reader = True
        self._reader.join()
        self._sock.close()
        for _, fd in self.fd_store:
            os.close(fd)
        self.fd_store = []
        self._dir.cleanup()
        if self.cgroup:
            end_cgroup(self.cgroup)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def describe(report: dict) -> str:
    if "X_SERVICE_STATE" not in report:  # a status text alone
        return f"status: {report.get('STATUS', '')}"
    state = int(report["X_SERVICE_STATE"])
    return (f"{STATE_NAMES.get(state, state)}: controls={report.get('X_CONTROLS_ACCEPTED')} "
            f"exit={report.get('X_WIN32_EXIT_CODE')}/{report.get('X_SERVICE_SPECIFIC_EXIT_CODE')} "
            f"checkpoint={report.get('X_CHECKPOINT')} "
            f"wait_hint={report.get('X_WAIT_HINT')}ms ({report.get('STATUS', '')})")


def main(argv):
    if len(argv) < 2:
        print("usage: devsm.py SERVICE [ARGS...]", file=sys.stderr)
        return 2
    sm = ServiceManager(argv[1:], stderr=None,
                        on_report=lambda r: print(f"devsm: {describe(r)}", flush=True))
    signal.signal(signal.SIGINT, lambda *_: sm.stop())
    signal.signal(signal.SIGTERM, lambda *_: sm.stop())
    try:
        while True:
            try:
                status = sm.wait(timeout=0.2)
                break
            except subprocess.TimeoutExpired:
                continue
    finally:
        sm.close()
    print(f"devsm: service process exited with status {status}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
