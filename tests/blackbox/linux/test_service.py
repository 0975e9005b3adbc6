"""The service host and the loopback listener, driven from outside."""
import contextlib
import os
import re
import signal
import socket
import subprocess
import time

import httpx
import pytest

from conftest import BUILD_DIR
from shared.cases import PORTS, project_version
from shared.wire import h2_client, h2_request, http1_start, raw_request

HELPER = BUILD_DIR / "mirondel-helper"
NO_FREE_PORT = ("helper: 127.0.0.1 上无可用端口（已试 [49890, 50090, 50190, 50290, 50390]）: "
                "Address already in use (os error 98)")


def take_port(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


def fields(report):
    keys = ("X_SERVICE_STATE", "X_CONTROLS_ACCEPTED", "X_WIN32_EXIT_CODE", "X_CHECKPOINT", "X_WAIT_HINT")
    return tuple(int(report[k]) for k in keys)


def collapsed(states):
    """The states in order, a repeated report (STOP_PENDING's progress) counted once."""
    return [s for i, s in enumerate(states) if i == 0 or states[i - 1] != s]


def state_reports(sm, state):
    with sm._cond:
        return [r for r in sm.reports if r.get("X_SERVICE_STATE") == str(state)]


@contextlib.contextmanager
def stopped_with_a_start_in_flight(helper):
    """Stops the helper while a start request's body has only partly come;
    gives its connection and the rest of the body."""
    body = b'{"path": "/nonexistent", "arg": ""}'
    request = http1_start(helper.port, body)
    cut = len(request) - len(body) + 10
    with socket.create_connection(("127.0.0.1", helper.port), timeout=10) as s:
        s.sendall(request[:cut])
        time.sleep(0.2)
        helper.sm.stop()
        yield s, request[cut:]


def test_runs_serves_ping_and_stops_cleanly(helper):
    pending = helper.sm.wait_for_state(2)
    assert fields(pending) == (2, 0, 0, 1, 10000)
    assert pending["EXTEND_TIMEOUT_USEC"] == "10000000"
    running = helper.sm.wait_for_state(4)
    assert fields(running) == (4, 1, 0, 0, 0)
    assert running["READY"] == "1"
    assert helper.port == 49890
    assert helper.stderr_lines() == ["helper: listening on 127.0.0.1:49890"]

    r = httpx.get(helper.url("/ping"))
    assert r.status_code == 200
    assert r.headers["content-type"] == "text/plain; charset=utf-8"
    assert len(r.text) == 64 and set(r.text) <= set("0123456789abcdef")
    status, headers, body = h2_request(helper.port, "GET", "/ping")
    assert (status, body.decode()) == (200, r.text)

    assert helper.stop() == 0
    pending = helper.sm.wait_for_state(3)
    assert fields(pending) == (3, 0, 0, 1, 15000)
    assert (pending["STOPPING"], pending["EXTEND_TIMEOUT_USEC"]) == ("1", "15000000")
    stopped = helper.sm.wait_for_state(1)
    assert fields(stopped) == (1, 0, 0, 0, 0)
    assert stopped["STOPPING"] == "1"
    assert collapsed(helper.sm.states()) == [2, 4, 3, 1]
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", 49890), timeout=2)


def test_falls_back_to_the_next_free_port(start_helper):
    holder = take_port(49890)
    h = start_helper()
    lines = h.stderr_lines()
    assert lines[0].startswith("helper: bind 127.0.0.1:49890 — ")
    assert lines[0].endswith("(os error 98)")
    assert lines[1:] == ["helper: listening on 127.0.0.1:50090"]
    assert httpx.get(h.url("/ping")).status_code == 200
    holder.close()


def test_no_free_port_stops_the_service_with_575_and_exits_69_saying_why(start_helper):
    holders = [take_port(p) for p in PORTS]
    h = start_helper(listen=False)
    # Non-zero, so that systemd counts it as failed.
    assert h.sm.wait(10) == 69
    stopped = h.sm.wait_for_state(1)
    assert fields(stopped) == (1, 0, 575, 0, 0)
    assert h.sm.states() == [2, 4, 1]
    lines = h.stderr_lines()
    failure = "VelqoraHelperService failed: Service run error: " + NO_FREE_PORT
    assert lines[:5] == [f"helper: bind 127.0.0.1:{p} — Address already in use (os error 98)" for p in PORTS]
    assert lines[5:] == [failure]
    # The last status text, the one systemd keeps, gives the reason.
    text = "STOPPED (exit code 575): " + failure
    h.sm.wait_for_report(lambda r: r.get("STATUS") == text)
    with h.sm._cond:
        texts = [r["STATUS"] for r in h.sm.reports if "STATUS" in r]
    assert texts[-2:] == ["STOPPED (exit code 575)", text]
    for s in holders:
        s.close()


@pytest.mark.parametrize("notify", [None, "", "/nonexistent/notify.sock", "@no-such-abstract-socket"])
def test_outside_a_service_manager_it_fails_with_1063(notify):
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    if notify is not None:
        env["NOTIFY_SOCKET"] = notify
    # Arguments change nothing.
    p = subprocess.run([str(HELPER), "--console", "x"], env=env, capture_output=True, timeout=10)
    assert p.returncode == 1
    lines = p.stderr.decode().splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("Error: ")
    assert "1063" in lines[0]
    assert "The service process could not connect to the service controller." in lines[0]
    # It says how the helper is run instead.
    assert "systemctl enable --now mirondel-helper" in lines[0]
    assert "python3 scripts/devsm.py" in lines[0]
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", 49890), timeout=2)


def test_idle_keep_alive_connection_does_not_delay_the_stop(helper):
    with socket.create_connection(("127.0.0.1", helper.port), timeout=5) as s:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:49890\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 200 OK")
        started = time.monotonic()
        assert helper.stop() == 0
        # Waiting for the connection would take its idle limit (60 s).
        assert time.monotonic() - started < 15
        assert s.recv(4096) == b""  # closed by the server
    assert fields(helper.sm.wait_for_state(1)) == (1, 0, 0, 0, 0)


def test_h2_connection_gets_goaway_on_stop(helper):
    import h2.events

    with socket.create_connection(("127.0.0.1", helper.port), timeout=5) as s:
        conn = h2_client(helper.port, "GET", "/ping")
        s.sendall(conn.data_to_send())
        events = []
        while not any(isinstance(e, h2.events.StreamEnded) for e in events):
            events += conn.receive_data(s.recv(65536))
        helper.sm.stop()
        while data := s.recv(65536):
            events += conn.receive_data(data)
        assert any(isinstance(e, h2.events.ConnectionTerminated) and e.error_code == 0 for e in events)
    assert helper.sm.wait(10) == 0


def test_a_second_stop_and_paramchange_change_nothing(helper):
    helper.sm.proc.send_signal(signal.SIGHUP)
    time.sleep(0.2)
    assert httpx.get(helper.url("/ping")).status_code == 200
    assert helper.sm.states() == [2, 4]
    helper.sm.proc.send_signal(signal.SIGTERM)
    helper.sm.proc.send_signal(signal.SIGINT)
    assert helper.sm.wait(10) == 0
    helper.sm.wait_for_state(1)
    assert collapsed(helper.sm.states()) == [2, 4, 3, 1]
    # The second stop request started nothing: the checkpoints only grow.
    checkpoints = [int(r["X_CHECKPOINT"]) for r in state_reports(helper.sm, 3)]
    assert checkpoints == list(range(1, len(checkpoints) + 1))


def test_garbage_is_answered_and_the_server_keeps_serving(helper):
    reply = raw_request(helper.port, b"\x16\x03\x01garbage that is not http\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 400")
    assert httpx.get(helper.url("/ping")).status_code == 200


def test_request_in_flight_at_stop_is_answered_before_the_service_stops(helper):
    with stopped_with_a_start_in_flight(helper) as (s, rest):
        time.sleep(0.5)
        # Still draining: no STOPPED yet, new connections are refused.
        assert collapsed(helper.sm.states()) == [2, 4, 3]
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", helper.port), timeout=2)
        s.sendall(rest)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head, _, payload = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert b"Connection: close" in head
    assert payload.startswith(b"The SHA256 hash of the program requesting execution is: . ")
    assert helper.sm.wait(10) == 0
    assert fields(helper.sm.wait_for_state(1)) == (1, 0, 0, 0, 0)


def test_a_request_head_that_never_ends_is_cut_off(helper):
    with socket.create_connection(("127.0.0.1", helper.port), timeout=30) as s:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:49890\r\n")
        started = time.monotonic()
        # Others are served meanwhile.
        assert httpx.get(helper.url("/ping")).status_code == 200
        assert s.recv(4096) == b""
        assert 9 <= time.monotonic() - started <= 20


def test_a_long_drain_reports_growing_checkpoints_until_stopped(helper):
    with stopped_with_a_start_in_flight(helper) as (s, rest):
        deadline = time.monotonic() + 20
        while len(state_reports(helper.sm, 3)) < 3 and time.monotonic() < deadline:
            time.sleep(0.1)
        s.sendall(rest)
        while s.recv(65536):
            pass
    assert helper.sm.wait(10) == 0
    assert fields(helper.sm.wait_for_state(1)) == (1, 0, 0, 0, 0)
    pending = state_reports(helper.sm, 3)
    assert [fields(r) for r in pending] == [(3, 0, 0, n, 15000) for n in range(1, len(pending) + 1)]
    assert len(pending) >= 3
    assert collapsed(helper.sm.states()) == [2, 4, 3, 1]


@pytest.mark.parametrize("taken", [[], [49890]])
def test_status_text_names_the_version_and_the_port(start_helper, taken):
    holders = [take_port(p) for p in taken]
    h = start_helper()
    deadline = time.monotonic() + 10
    want = f"RUNNING: mirondel-helper {project_version(BUILD_DIR)} listening on 127.0.0.1:{h.port}"
    while time.monotonic() < deadline:
        with h.sm._cond:
            texts = [r["STATUS"] for r in h.sm.reports if "STATUS" in r]
        if want in texts:
            break
        time.sleep(0.05)
    assert want in texts
    assert h.port == (50090 if taken else 49890)
    for s in holders:
        s.close()


def test_every_answer_names_the_server_and_its_version(helper):
    server = f"mirondel-helper/{project_version(BUILD_DIR)}"
    assert re.fullmatch(r"mirondel-helper/\d+\.\d+\.\d+", server)
    host = f"Host: 127.0.0.1:{helper.port}\r\n".encode()
    cases = [  # (request, status)
        (b"GET /ping HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n", 200),
        (b"DELETE /ping HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n", 405),
        (b"POST /start HTTP/1.1\r\n" + host + b"Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n", 415),
        (b"GET /ping HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403),
        (b"\x16\x03\x01garbage\r\n\r\n", 400),
        (b"GET /ping HTTP/1.0\r\n\r\n", 200),
    ]
    for request, status in cases:
        head = raw_request(helper.port, request).partition(b"\r\n\r\n")[0].decode()
        assert head.split()[1] == str(status), (request, head)
        assert f"\r\nServer: {server}\r\n" in head + "\r\n", (request, head)
    for method, path, status in [("GET", "/ping", 200), ("PUT", "/logs", 405), ("GET", "/logs", 200)]:
        got, headers, _ = h2_request(helper.port, method, path)
        assert (got, headers.get("server")) == (status, server), (method, path)
