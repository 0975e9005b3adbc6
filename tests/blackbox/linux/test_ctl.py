"""mirondel-ctl against the real helper: every command and its exit code, a
listener of another user refused before anything is sent, and a follow that
outlives the helper."""
import json
import os
import queue
import re
import socket
import subprocess
import threading
import time
from datetime import datetime

import httpx
import pytest

from conftest import BUILD_DIR
from core_support import TEST_HELPER, CORE, Client, core_helper, digest, wait_until  # noqa: F401

CTL = BUILD_DIR / "mirondel-ctl"


def ctl(*args, stdin=None, timeout=30, tz=None):
    env = None if tz is None else {**os.environ, "TZ": tz}
    return subprocess.run([str(CTL), *map(str, args)], input=stdin, capture_output=True, text=True, timeout=timeout,
                          env=env)


def core_args(logs_text):
    """The arguments the test core's argv script reported, decoded."""
    lines = [l for l in logs_text.splitlines() if l.startswith("argv ")]
    return [bytes.fromhex(l.split(" ")[2]).decode() if len(l.split(" ")) > 2 else "" for l in lines]


def status_of(client):
    return httpx.get(client.h.url("/status")).json()


def test_usage_help_and_version_need_no_helper():
    for args, code in [((), 2), (("frobnicate",), 2), (("status", "--yaml"), 2), (("wait", "paused"), 2),
                       (("wait", "running", "--timeout", "soon"), 2), (("logs", "-n", "x"), 2),
                       (("logs", "-o", "short"), 2), (("start",), 2), (("stop", "now"), 2),
                       (("start", "/x", "--restart", "sometimes"), 2), (("start", "/x", "--restart"), 2)]:
        r = ctl(*args)
        assert r.returncode == code, (args, r.stderr)
        assert r.stderr.startswith("mirondel-ctl: ") and "--help" in r.stderr, args
    r = ctl("--version")
    assert (r.returncode, r.stdout) == (0, "mirondel-ctl 0.1.0\n")
    r = ctl("--help")
    assert r.returncode == 0 and r.stdout.startswith("Usage: mirondel-ctl")


def test_without_a_helper_every_call_exits_4():
    for args in [("status",), ("stop",), ("logs",), ("shutdown",), ("start", CORE, "x")]:
        r = ctl(*args)
        assert r.returncode == 4, (args, r.stderr)
        assert r.stderr.count("\n") == 1 and "no trusted helper answers" in r.stderr
    # wait looks for a helper until its deadline
    assert ctl("wait", "running", "--timeout", "0.2").returncode == 4


def test_start_status_logs_wait_stop(core_helper):
    c = core_helper
    r = ctl("status")
    assert r.returncode == 3, r.stderr
    assert "Core: none" in r.stdout and digest(CORE) in r.stdout and "Ends:" not in r.stdout

    # The secret comes from stdin, never from the tool's own command line; a
    # quote in an argument stays inside its string.
    r = ctl("start", CORE, "argv", "--home-dir", "/srv/a\"b", "--ipc-auth-file", "-", stdin="s3cret\n")
    assert (r.returncode, r.stderr) == (0, "")
    assert ctl("wait", "exited", "--timeout", "10").returncode == 0
    assert core_args(ctl("logs").stdout) == [str(CORE), "argv", "s3cret"]

    # --json prints the helper's status document as it is.
    r = ctl("status", "--json")
    assert r.returncode == 3
    doc = json.loads(r.stdout)
    assert doc.keys() == status_of(c).keys()
    assert (doc["core"]["state"], doc["core"]["exit_code"], doc["helper"]["port"]) == ("exited", 0, c.h.port)
    first_pid = doc["core"]["pid"]
    assert doc["ends"][-1]["last_lines"][0] == "argc 3"

    r = ctl("start", CORE, "lines 5;sleep 60000")
    assert r.returncode == 0, r.stderr
    assert ctl("wait", "running", "--timeout", "10").returncode == 0
    wait_until(lambda: "line 5" in c.logs())
    doc = status_of(c)
    r = ctl("status", tz="UTC")
    assert r.returncode == 0 and r.stdout.rstrip().endswith("line 5")
    assert r.stdout.startswith(f"* mirondel-helper/0.1.0 on 127.0.0.1:{c.h.port} (pid {doc['helper']['pid']}, since "
                               f"{doc['helper']['started'][:19]}+0000)\n")
    since = doc["core"]["started"][:19] + "+0000"
    assert f"    Core: running (pid {doc['core']['pid']}) since {since}\n" in r.stdout
    assert f"    Path: {CORE}\n     Run: 2, restarts 0 (policy no)\n" in r.stdout
    # The first core's end, as the document tells it: asked for by the second start.
    end = doc["ends"][-1]
    assert end["pid"] == first_pid
    assert re.search(rf"^    Ends: run 1, pid {first_pid}: exit code 0, by itself; "
                     rf"{end['started'][:19]}\+0000 to {end['ended'][:19]}\+0000 \(\d+\.\d{{3}} s\)$",
                     r.stdout, re.M), r.stdout

    assert ctl("logs", "-n", "2").stdout == "line 4\nline 5\n"
    assert ctl("logs", "-n", "0", timeout=5).stdout == ""
    assert ctl("logs", "-n", "2", "-o", "cat").stdout == "line 4\nline 5\n"
    json_lines = [json.loads(l) for l in ctl("logs", "-n", "1", "-o", "json").stdout.splitlines()]
    assert json_lines == [{"id": doc["log"]["last_id"], "message": "line 5", "time": json_lines[0]["time"],
                           "run": 2, "pid": doc["core"]["pid"]}]
    # short-iso: the entry's own time in the local zone, with its offset, then the writer.
    utc = datetime.strptime(json_lines[0]["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(microsecond=0)
    for tz, offset in [("UTC", "+0000"), ("<+0130>-1:30", "+0130"), ("<-05>5", "-0500")]:
        r = ctl("logs", "-n", "1", "-o", "short-iso", tz=tz)
        shown = datetime.strptime(r.stdout.split(" ")[0], "%Y-%m-%dT%H:%M:%S%z")
        assert r.stdout == f"{shown.strftime('%Y-%m-%dT%H:%M:%S')}{offset} core[{doc['core']['pid']}]: line 5\n"
        assert shown.replace(tzinfo=None) - shown.utcoffset() == utc, (tz, r.stdout)

    # A wait that cannot be met ends at its timeout with 1.
    r = ctl("wait", "stopped", "--timeout", "0.3")
    assert r.returncode == 1 and r.stderr == "mirondel-ctl: timed out waiting for the core to be stopped\n"

    assert ctl("stop").returncode == 0
    assert ctl("wait", "stopped", "--timeout", "0").returncode == 0
    r = ctl("status")
    assert r.returncode == 3
    assert re.search(rf"^          run 2, pid {doc['core']['pid']}: exit code 137, signal 9, asked \(stop\); ",
                     r.stdout, re.M), r.stdout


def test_a_start_with_a_restart_policy_and_its_pause_in_the_status(core_helper):
    c = core_helper
    r = ctl("start", CORE, "exit 1", "--restart", "on-failure")
    assert (r.returncode, r.stderr) == (0, "")
    # The fourth pause lasts 8 s: time to read the status within it.
    doc = wait_until(lambda: (d := status_of(c))["core"]["state"] == "restarting" and d["core"]["restarts"] == 4
                     and d, timeout=30)
    assert doc, status_of(c)
    r = ctl("status")
    assert r.returncode == 3
    core = doc["core"]
    assert f"    Core: restarting (pid {core['pid']}, exit code 1) since " in r.stdout, r.stdout
    m = re.search(rf"^     Run: {core['run']}, restarts 4 \(policy on-failure\), next restart in (\d+\.\d) s$",
                  r.stdout, re.M)
    assert m and 0 < float(m[1]) <= 8, r.stdout
    # A stop cancels the pause.
    assert ctl("stop").returncode == 0
    assert status_of(c)["core"]["state"] == "none"
    assert "next restart" not in ctl("status").stdout


def test_a_refused_start_exits_1_with_the_refusal(core_helper, tmp_path):
    other = tmp_path / "other"
    other.write_bytes(b"#!/bin/sh\n")
    other.chmod(0o755)
    r = ctl("start", other, "x")
    assert r.returncode == 1
    assert r.stderr == (f"mirondel-ctl: The SHA256 hash of the program requesting execution is: {digest(other)}. "
                        f"The helper program only allows execution of applications with the SHA256 hash: "
                        f"{digest(CORE)}.\n")
    assert ctl("status").returncode == 3


def test_shutdown_ends_the_helper(core_helper):
    assert ctl("shutdown").returncode == 0
    assert core_helper.h.sm.wait(10) == 0
    assert ctl("status").returncode == 4


IMPOSTOR = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the connections a helper left in TIME-WAIT
s.bind(("127.0.0.1", 49890))
s.listen(8)
print("listening", flush=True)
while sys.argv[1] == "accepts":
    conn, _ = s.accept()
    conn.settimeout(1)
    try:
        data = conn.recv(65536)
    except OSError:
        data = b""
    if data:
        print("got", data.hex(), flush=True)
    conn.sendall(b"HTTP/1.1 200 OK\r\ncore-state: running\r\nContent-Length: 0\r\n\r\n")
    conn.close()
sys.stdin.read()  # one that never accepts: connections wait in its queue
"""


NOBODY = subprocess.run(["id", "-u", "nobody"], capture_output=True, text=True).stdout.strip()


@pytest.mark.parametrize("mode, reason", [
    ("accepts", f"its server end belongs to user {NOBODY}, not to root"),
    # A connection in the queue has no owner yet: it would be handed to whoever accepts it.
    ("never-accepts", "the owner of its server end cannot be told"),
])
def test_an_impostor_on_the_first_port_is_refused_and_the_helper_found_next(start_helper, mode, reason):
    # Another user binds the first port before the helper starts (or after it shut down).
    impostor = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "/usr/bin/python3", "-c", IMPOSTOR, mode], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    try:
        assert impostor.stdout.readline() == "listening\n"
        h = start_helper(TEST_HELPER)
        assert h.port == 50090
        r = ctl("start", CORE, "lines 1", "--ipc-auth-file", "-", stdin="s3cret")
        assert r.returncode == 0
        assert r.stderr == f"mirondel-ctl: 127.0.0.1:49890 is not the helper: {reason}\n"
        r = ctl("status", "--json")
        assert json.loads(r.stdout)["helper"]["port"] == 50090 and "49890 is not the helper" in r.stderr
    finally:
        impostor.kill()
        out, _ = impostor.communicate()
    # Not one byte went to the impostor, the secret least of all.
    assert "got" not in out


@pytest.mark.parametrize("queue_full, reason", [
    # Connected, but never taken: the owner is asked 200 times 1 ms apart, then refused.
    (False, "127.0.0.1:49890 is not the helper: the owner of its server end cannot be told"),
    # Beyond its queue a connection is never made: the connect is bounded, not the 30 s of a reply.
    (True, "127.0.0.1:49890 did not take the connection within 3000 ms"),
])
def test_a_listener_that_never_accepts_is_given_up_within_the_bound(queue_full, reason):
    impostor = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "/usr/bin/python3", "-c", IMPOSTOR, "never-accepts"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    fill = []
    try:
        assert impostor.stdout.readline() == "listening\n"
        for _ in range(20 if queue_full else 0):  # more than its queue of 8 holds
            f = socket.socket()
            f.setblocking(False)
            f.connect_ex(("127.0.0.1", 49890))
            fill.append(f)
        began = time.monotonic()
        r = ctl("status", timeout=60)
        took = time.monotonic() - began
        assert r.returncode == 4
        assert r.stderr == ("mirondel-ctl: no trusted helper answers on 127.0.0.1 (ports 49890 50090 50190 50290 "
                            f"50390); {reason}\n")
        assert took < 10  # a bound of its own, far from the io timeout; loose for a busy machine
    finally:
        impostor.kill()
        impostor.communicate()
        for f in fill:
            f.close()


def test_logs_follow_outlives_a_restart_of_the_helper_on_another_port(start_helper):
    first = Client(start_helper(TEST_HELPER))
    assert first.start("lines 3;sleep 60000") == ""
    wait_until(lambda: "line 3" in first.logs())
    follower = subprocess.Popen([str(CTL), "logs", "-f", "-o", "json"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    seen = queue.Queue()
    threading.Thread(target=lambda: [seen.put(json.loads(l)) for l in follower.stdout], daemon=True).start()
    got = []
    impostor = None

    def take(n):
        while len(got) < n:
            got.append(seen.get(timeout=20))
        return got

    try:
        take(3)
        assert first.start("lines 2;sleep 60000") == ""  # a stop, then two more
        take(5)
        first.h.stop()
        # Another user takes the port in between: the helper comes back on the next one.
        impostor = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     "/usr/bin/python3", "-c", IMPOSTOR, "accepts"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        assert impostor.stdout.readline() == "listening\n"
        second = Client(start_helper(TEST_HELPER))
        assert second.h.port == 50090
        assert second.start("lines 4;sleep 60000") == ""
        take(9)
        impostor.kill()
        assert "got" not in impostor.communicate()[0]  # the follow sent it nothing
        first_run = {e["id"].split("-")[0] for e in got[:5]}
        assert len(first_run) == 1 and got[5]["id"].split("-")[0] not in first_run
        assert [e["message"] for e in got] == ["line 1", "line 2", "line 3", "line 1", "line 2",
                                               "line 1", "line 2", "line 3", "line 4"]
        second.stop()
        with pytest.raises(queue.Empty):
            seen.get(timeout=0.5)  # nothing more, and no line twice
    finally:
        follower.kill()
        follower.wait()
        if impostor is not None:
            impostor.kill()
            impostor.wait()


class HoldingForwarder:
    """Root's listener on the first port, so the tool trusts it, forwarding to
    the helper; an event stream's request waits until `release` is set, which
    lets the ring move between the tool's first requests and its stream."""

    def __init__(self, upstream_port, without_status=False):
        self.upstream = upstream_port
        self.without_status = without_status
        self.holding = threading.Event()
        self.release = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 49890))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        # The helper takes only its own port in Host; one request per connection.
        first = conn.recv(65536).replace(b"127.0.0.1:49890", b"127.0.0.1:%d" % self.upstream)
        if self.without_status and first.startswith(b"GET /status"):
            # As a helper older than the status document answers.
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot found")
            conn.close()
            return
        if first.startswith(b"GET /events"):
            self.holding.set()
            self.release.wait()
        up = socket.create_connection(("127.0.0.1", self.upstream))
        up.sendall(first)

        def pump(a, b):
            try:
                while data := a.recv(65536):
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(up, conn), daemon=True).start()
        pump(conn, up)

    def close(self):
        self.release.set()
        self.listener.close()


def test_logs_follow_shows_the_last_n_then_every_later_line_though_the_ring_moves_in_between(start_helper):
    forwarder = HoldingForwarder(50090)
    try:
        c = Client(start_helper(TEST_HELPER))
        assert c.h.port == 50090
        # A full ring: "line 21" to "line 120".
        assert c.start("lines 120;sleep 60000") == ""
        wait_until(lambda: c.logs().endswith("line 120\n"))
        follower = subprocess.Popen([str(CTL), "logs", "-f", "-n", "2", "-o", "json"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        seen = queue.Queue()
        threading.Thread(target=lambda: [seen.put(json.loads(l)["message"]) for l in follower.stdout],
                         daemon=True).start()
        try:
            assert forwarder.holding.wait(20)
            # Three more lines push three old ones out while the tool waits for its stream.
            assert c.start("lines 3;sleep 60000") == ""
            wait_until(lambda: c.logs().endswith("line 120\n\nline 1\n\nline 2\n\nline 3\n"))
            forwarder.release.set()
            got = [seen.get(timeout=20) for _ in range(5)]
            assert got == ["line 119", "line 120", "line 1", "line 2", "line 3"]
            with pytest.raises(queue.Empty):
                seen.get(timeout=0.5)  # and no line twice
        finally:
            follower.kill()
            follower.wait()
    finally:
        forwarder.close()


def test_a_helper_without_the_status_document_gets_what_ping_tells(start_helper):
    forwarder = HoldingForwarder(50090, without_status=True)
    forwarder.release.set()
    try:
        c = Client(start_helper(TEST_HELPER))
        assert c.start("lines 3;sleep 60000") == ""
        wait_until(lambda: "line 3" in c.logs())
        pid = status_of(c)["core"]["pid"]
        r = ctl("status")
        assert r.returncode == 0, r.stderr
        assert r.stdout == (f"* mirondel-helper/0.1.0 on 127.0.0.1:49890\n    Core: running (pid {pid})\n"
                            f"  Digest: {digest(CORE)}\n\nline 1\nline 2\nline 3\n")
        doc = json.loads(ctl("status", "--json").stdout)
        assert (doc["state"], doc["pid"], doc["port"]) == ("running", pid, 49890)
        assert doc["lines"] == ["line 1", "line 2", "line 3"]
        # No times to show: every output has the line alone.
        assert ctl("logs", "-n", "2", "-o", "short-iso").stdout == "line 2\nline 3\n"
        assert [json.loads(l)["message"] for l in ctl("logs", "-o", "json").stdout.splitlines()] == [
            "line 1", "line 2", "line 3"]
    finally:
        forwarder.close()


def test_help_man_page_and_completion_name_the_same_commands_and_options():
    import re
    from conftest import REPO
    help_text = ctl("--help").stdout
    commands = help_text.split("Commands:\n")[1].split("\n\n")[0]
    help_cmds = set(re.findall(r"^  ([a-z]+)", commands, re.M))
    help_opts = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", help_text)) - {"--"}
    assert help_cmds == {"status", "start", "stop", "shutdown", "logs", "wait"}

    man = (REPO / "docs" / "mirondel-ctl.1").read_text()
    section = man.split(".SH COMMANDS\n")[1].split(".SH ")[0]
    man_cmds = set(re.findall(r"^\.TP\n\.B[IR]? (?!\\-)\"?([a-z]+)", section, re.M))
    man_opts = {o.replace("\\-", "-") for o in re.findall(r"(?<![a-z])((?:\\-){1,2}[a-z][a-z\\-]*)", section)}
    assert man_cmds == help_cmds
    assert man_opts == help_opts
    codes = man.split(".SH EXIT STATUS\n")[1].split(".SH ")[0]
    assert re.findall(r"^\.B (\d)$", codes, re.M) == ["0", "1", "2", "3", "4"]
    assert "0 done, 1 failed or refused, 2 usage, 3 the core is not running (status),\n4 no trusted helper" in help_text

    completion = (REPO / "packaging" / "completion" / "mirondel-ctl").read_text()
    words = set(re.findall(r"compgen -W \"([^\"]+)\"", completion))
    words = {w for group in words for w in group.split()}
    assert help_cmds | help_opts <= words | {"-h"}
    # every option the tool accepts is offered, and none it refuses
    for opt in help_opts - {"--help", "--version"}:
        assert opt in words, opt


@pytest.mark.parametrize("words, offered", [
    ("mirondel-ctl s", "shutdown start status stop"),
    ("mirondel-ctl wait ", "--timeout exited running stopped"),
    ("mirondel-ctl logs -o ", "cat json short-iso"),
    ("mirondel-ctl status --", "--json"),
    ("mirondel-ctl start /x --i", "--ipc-auth-file"),
    ("mirondel-ctl start /x --restart ", "always no on-failure"),
])
def test_bash_completion_offers_the_commands_and_their_options(words, offered):
    from conftest import REPO
    script = REPO / "packaging" / "completion" / "mirondel-ctl"
    r = subprocess.run(["bash", "-c", f'source "{script}"; COMP_WORDS=({words} ""); '
                        f'[[ "{words}" == *" " ]] || unset "COMP_WORDS[-1]"; '
                        'COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _mirondel_ctl; printf "%s\\n" "${COMPREPLY[@]}"'],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert " ".join(sorted(r.stdout.split())) == offered
