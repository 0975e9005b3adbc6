"""The service host and the listener of the Windows build under the service
control manager: status rows, control answers, ports, ping."""
import shutil
import socket
import threading

import httpx

from shared.cases import project_version
from shared.wire import http1_start

from .conftest import (PORTS, ROW_RUNNING, ROW_START_PENDING, ROW_STOPPED, ROW_STOPPED_FAILED, ROW_STOPPED_ON_REQUEST,
                      RUNNING, STOPPED, ExitWatch, h2_request, sha256, BUILD_DIR, without_pid, wine_only)

CONTROL_STOP, CONTROL_PAUSE, CONTROL_CONTINUE, CONTROL_INTERROGATE = 1, 2, 3, 4
ERROR_CALL_NOT_IMPLEMENTED = 120
ERROR_INVALID_SERVICE_CONTROL = 1052
ERROR_SERVICE_NOT_ACTIVE = 1062
STOP_PENDING = 3
# The stop's wait hint: above the server's 10 s drain bound.
ROW_STOP_PENDING = dict(type=0x10, state=STOP_PENDING, accepted=0, win32_exit=0, specific_exit=0, checkpoint=1,
                        wait_hint=15000)


def assert_rows(rows, expected):
    """The rows polled are `expected` in order, ending with its last one; a row
    before that may have passed too quickly to be seen, none may be added."""
    seen = [without_pid(r) for r in rows]
    seen = [r for i, r in enumerate(seen) if i == 0 or r != seen[i - 1]]
    it = iter(expected)
    assert seen and seen[-1] == expected[-1] and all(r in it for r in seen), seen


def test_start_controls_and_stop(service):
    s = service()
    assert_rows(s.start(), [ROW_START_PENDING, ROW_RUNNING])
    assert s.sc_query() == {"state": RUNNING, "win32_exit": 0}
    pid = s.pid
    s.wait_listening()
    assert s.port == PORTS[0]

    assert s.control(CONTROL_INTERROGATE) == 0
    # Only STOP is accepted, so the service manager itself turns these away.
    assert s.control(CONTROL_PAUSE) == ERROR_INVALID_SERVICE_CONTROL
    assert s.control(CONTROL_CONTINUE) == ERROR_INVALID_SERVICE_CONTROL
    assert without_pid(s.query()) == ROW_RUNNING

    exit = ExitWatch(pid)
    assert s.control(CONTROL_STOP) == 0
    assert_rows(s.watch(STOPPED), [ROW_RUNNING, ROW_STOP_PENDING, ROW_STOPPED])
    assert s.sc_query() == {"state": STOPPED, "win32_exit": 0}
    assert exit.result() == "exited code=0"
    assert s.control(CONTROL_STOP) == ERROR_SERVICE_NOT_ACTIVE


@wine_only("services.exe drops the control handler's answer and reports success for every delivered control")
def test_user_defined_control_is_not_implemented(service):
    s = service()
    s.start()
    for code in (128, 200, 255):
        assert s.control(code) == ERROR_CALL_NOT_IMPLEMENTED, code
    assert without_pid(s.query()) == ROW_RUNNING


def test_user_defined_control_changes_nothing(service):
    s = service()
    s.start()
    s.wait_listening()
    s.control(200)
    assert without_pid(s.query()) == ROW_RUNNING
    assert httpx.get(s.url("/ping")).status_code == 200


def test_ping_over_http1_and_h2c(service):
    s = service()
    s.start()
    s.wait_listening()
    digest = sha256(BUILD_DIR / "demo-core.exe")
    r = httpx.get(s.url("/ping"))
    assert (r.status_code, r.headers["content-type"], r.text) == (200, "text/plain; charset=utf-8", digest)
    status, headers, body = h2_request(s.port, "GET", "/ping")
    assert (status, headers["content-type"], body.decode()) == (200, "text/plain; charset=utf-8", digest)


def test_first_port_taken_falls_back_to_the_next(service, taken_ports):
    # A Linux listener makes Wine's bind fail ("access denied", 10013).
    taken_ports(PORTS[0])
    s = service()
    assert_rows(s.start(), [ROW_START_PENDING, ROW_RUNNING])
    assert s.wait_listening() == PORTS[1]


def test_no_free_port_stops_the_service_with_575(service, taken_ports):
    taken_ports(*PORTS)
    s = service()
    rows = s.start()
    rows += s.watch(STOPPED)
    assert_rows(rows, [ROW_START_PENDING, ROW_RUNNING, ROW_STOPPED_FAILED])
    assert s.sc_query() == {"state": STOPPED, "win32_exit": 575}


def test_a_helper_in_a_folder_others_may_change_does_not_run(service, protected_dir):
    """The loader looks for some of the helper's libraries in its folder
    first: a helper whose folder others may write stops before it listens."""
    folder = protected_dir / "open"
    folder.mkdir()
    folder.chmod(0o777)  # under Wine: Everyone may write
    shutil.copy(BUILD_DIR / "mirondel-helper.exe", folder / "mirondel-helper.exe")
    s = service(folder / "mirondel-helper.exe")
    rows = s.start()
    rows += s.watch(STOPPED)
    assert_rows(rows, [ROW_START_PENDING, ROW_STOPPED_FAILED])
    assert s.sc_query() == {"state": STOPPED, "win32_exit": 575}
    for port in PORTS:
        with socket.socket() as probe:
            assert probe.connect_ex(("127.0.0.1", port)) != 0, port


def test_stop_reports_stop_pending_with_growing_checkpoints_while_connections_drain(service):
    s = service()
    s.start()
    s.wait_listening()
    body = b'{"path": "C:\\\\nonexistent.exe", "arg": ""}'
    request = http1_start(s.port, body)
    cut = len(request) - len(body) + 10
    with socket.create_connection(("127.0.0.1", s.port), timeout=30) as conn:
        conn.sendall(request[:cut])
        exit = ExitWatch(s.pid)
        # The request in flight holds the stop for about three seconds.
        finish = threading.Timer(3.0, conn.sendall, [request[cut:]])
        assert s.control(CONTROL_STOP) == 0
        finish.start()
        rows = [without_pid(r) for r in s.watch(STOPPED, 30000)]
        finish.join()
        assert conn.recv(4096).startswith(b"HTTP/1.1 200 OK")
    pending = [r for r in rows if r["state"] == STOP_PENDING]
    assert pending and pending[0] == ROW_STOP_PENDING, rows
    assert all(r == dict(ROW_STOP_PENDING, checkpoint=r["checkpoint"]) for r in pending), rows
    checkpoints = [r["checkpoint"] for r in pending]
    assert checkpoints == sorted(set(checkpoints)) and checkpoints[-1] >= 2, rows
    assert rows[-1] == ROW_STOPPED and RUNNING not in [r["state"] for r in rows[rows.index(pending[0]):]]
    assert exit.result() == "exited code=0"


def test_shutdown_reports_stopped_with_a_service_specific_error_before_the_process_ends(service):
    s = service()
    s.start()
    s.wait_listening()
    exit = ExitWatch(s.pid)
    r = httpx.post(s.url("/shutdown"))
    assert (r.status_code, r.text) == (200, "")
    rows = [without_pid(r) for r in s.watch(STOPPED)]
    assert rows[-1] == ROW_STOPPED_ON_REQUEST, rows
    assert exit.result() == "exited code=0"
    # Reported as stopped with an error, which the recovery actions answer.
    assert s.sc_query() == {"state": STOPPED, "win32_exit": 1066}
    assert without_pid(s.query()) == ROW_STOPPED_ON_REQUEST


@wine_only("services.exe stores no recovery actions (ChangeServiceConfig2W succeeds, the flag fails with 124) "
           "and runs none")
def test_restart_after_shutdown(service):
    s = service()
    s.start()
    s.wait_listening()
    first = s.pid
    assert httpx.post(s.url("/shutdown")).status_code == 200
    s.watch(STOPPED)
    # The first recovery action: a restart 5 s after the failure.
    rows = s.watch(RUNNING, 30000)
    assert rows[-1]["state"] == RUNNING and rows[-1]["pid"] != first, rows
    s.pid = rows[-1]["pid"]
    assert s.wait_listening() == PORTS[0]


def test_every_answer_names_the_server_and_its_version(service):
    s = service()
    s.start()
    s.wait_listening()
    server = f"mirondel-helper/{project_version(BUILD_DIR)}"
    for method, path, status in [("GET", "/ping", 200), ("DELETE", "/ping", 405), ("GET", "/logs", 200)]:
        r = httpx.request(method, s.url(path))
        assert (r.status_code, r.headers.get("server")) == (status, server), (method, path)
        got, headers, _ = h2_request(s.port, method, path)
        assert (got, headers.get("server")) == (status, server), (method, path)
