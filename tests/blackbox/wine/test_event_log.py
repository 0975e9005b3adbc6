"""The helper's reports to the Application log, as Wine shows them: its
ReportEventW writes each string of an event to the debug output, errors on
err:eventlog, warnings on warn:eventlog, information on trace:eventlog. A
service's environment comes from the machine's, so the channel is switched on
there and Wine's services are started anew with their output in a file."""
import os
import re
import shutil
import subprocess
import time

import httpx
import pytest

from .conftest import BUILD_DIR, PORTS, UNDER_WINE, WINE, installed_test_core, run, win_path

pytestmark = pytest.mark.skipif(not UNDER_WINE, reason="reads Wine's debug output")

MACHINE_ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"


def restart_wine(output):
    """A new wineserver whose services write their debug output to `output`."""
    subprocess.run(["wineserver", "-k"], capture_output=True)
    subprocess.run(["wineserver", "-w"], capture_output=True)
    subprocess.run(["wineserver", "-p"], check=True)
    with open(output, "ab") as f:
        # The first program of the server's life starts the services, which keep its stderr.
        subprocess.run([*WINE, "sc", "query", "eventlog"], stdout=subprocess.DEVNULL, stderr=f, timeout=120)


@pytest.fixture
def reports(tmp_path):
    """reports(count) -> [(channel, text)] of every ReportEventW, once there are `count`."""
    trace = tmp_path / "trace.log"
    run("reg", "add", MACHINE_ENVIRONMENT, "/v", "WINEDEBUG", "/d", "+eventlog", "/f")
    restart_wine(trace)

    def read(count):
        """The first `count` reports, waiting for them a while (the service
        may report STOPPED before it reports why)."""
        deadline = time.monotonic() + 20
        while True:
            text = trace.read_bytes().decode("utf-8", "replace")
            # A long string is cut by Wine: its closing quote is followed by "...".
            got = [(m[1], m[2]) for m in re.finditer(r"^[0-9a-f]+:(\w+):eventlog:ReportEventW L\"(.*)\"(?:\.\.\.)?$",
                                                     text, re.M)]
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.1)

    yield read
    run("reg", "delete", MACHINE_ENVIRONMENT, "/v", "WINEDEBUG", "/f")
    restart_wine(os.devnull)


def debugstr(text):
    """ASCII text as Wine's debug output writes a wide string."""
    assert text.isascii(), text
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\r", "\\r")


def recovery_not_set(report):
    """The warning of every start under Wine, whose service manager refuses the
    failure-actions flag (the dash between is not ASCII in Wine's output)."""
    return report[0] == "warn" and re.fullmatch(
        r"helper: set recovery actions \S+ ChangeServiceConfig2W \(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG\): "
        r".+ \(os error 124\)", report[1]) is not None


def test_a_bind_failure_and_the_listening_line(reports, service, taken_ports):
    taken_ports(PORTS[0])
    s = service()
    s.start()
    assert s.wait_listening() == PORTS[1]
    s.close()
    got = reports(3)
    assert len(got) == 3, got
    # The helper went on without its recovery actions.
    assert recovery_not_set(got[0]), got
    assert got[1][0] == "warn" and got[1][1].startswith(f"helper: bind 127.0.0.1:{PORTS[0]} "), got
    assert re.search(r" \(os error \d+\)$", got[1][1]), got
    assert got[2] == ("trace", f"helper: listening on 127.0.0.1:{PORTS[1]}")


def test_the_575_stop_is_an_error(reports, service, taken_ports):
    taken_ports(*PORTS)
    s = service()
    s.start()
    s.watch(1)
    got = reports(7)
    assert recovery_not_set(got[0]), got
    assert [channel for channel, _ in got] == ["warn"] * 6 + ["err"], got
    assert got[-1][1].startswith("VelqoraHelperService failed: Service run error: helper: 127.0.0.1 "), got[-1]
    assert "[49890, 50090, 50190, 50290, 50390]" in got[-1][1], got[-1]
    assert re.search(r" \(os error \d+\)$", got[-1][1]), got[-1]


def test_a_launch_error_is_an_error(reports, service, tmp_path):
    # A genuine core in a folder everyone may change is not run.
    core = tmp_path / "core.exe"
    shutil.copy(installed_test_core(), core)
    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    r = httpx.post(s.url("/start"), json={"path": win_path(core), "arg": "pid;sleep 60000"}, timeout=30)
    assert r.status_code == 200 and r.text, r.text
    assert not r.text.startswith("The SHA256 hash"), r.text  # not a refusal: the launch failed
    s.close()
    got = reports(3)
    assert ("err", debugstr(r.text)) in got, (r.text, got)
    assert recovery_not_set(got[0]), got
    assert [c for c, _ in got] == ["warn", "trace", "err"], got


def test_failed_starts_make_a_bounded_number_of_events_with_escaped_strings(reports, service, protected_dir):
    # A folder others may change (Wine gives Everyone what the Unix mode gives
    # others), named with what a reader of the log would expand.
    folder = protected_dir / "%1 %%1 %n"
    folder.mkdir()
    os.chmod(folder, 0o777)
    core = folder / "core.exe"
    shutil.copy(installed_test_core(), core)
    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    replies = [httpx.post(s.url("/start"), json={"path": win_path(core), "arg": "x"}, timeout=30).text
               for _ in range(10)]
    assert len(set(replies)) == 1 and "%1 %%1 %n" in replies[0], replies
    assert not replies[0].startswith("The SHA256 hash"), replies[0]  # launch errors, not refusals
    # Each report is made before its reply: every one made is in the output now.
    got = reports(1 + 1 + 3)
    s.close()
    errors = [text for channel, text in got if channel == "err"]
    assert len(errors) == 3, got
    # Its % written \x25; Wine shows at most about 290 characters of a string.
    shown = debugstr(replies[0].replace("%", "\\x25"))
    for text in errors:
        assert text == shown or (len(text) > 250 and shown.startswith(text)), (text, shown)
