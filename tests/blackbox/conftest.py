"""Black-box harness: the real helper under the development service manager,
each test in a network namespace of its own (the port table is fixed and
shared with the whole machine, so tests could otherwise collide)."""
import ctypes
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("HELPER_BUILD_DIR", REPO / "build" / "linux"))
sys.path.insert(0, str(REPO / "scripts"))

from devsm import ServiceManager  # noqa: E402

PORTS = [49890, 50090, 50190, 50290, 50390]
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


@pytest.fixture(autouse=True)
def netns():
    """A fresh network namespace with only loopback, for this test alone."""
    if _libc.unshare(CLONE_NEWNET) != 0:
        pytest.fail(f"unshare(CLONE_NEWNET): {os.strerror(ctypes.get_errno())}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    yield


class Helper:
    """One helper process under the development service manager."""

    def __init__(self, binary, env=None):
        self._stderr = tempfile.TemporaryFile()
        self.sm = ServiceManager([str(binary)], stderr=self._stderr, env=env)
        self.port = None

    @property
    def pid(self):
        return self.sm.proc.pid

    def stderr_text(self) -> str:
        # pread: the helper writes through the same open file, whose offset a
        # seek here would move under its feet.
        fd, data = self._stderr.fileno(), b""
        while chunk := os.pread(fd, 65536, len(data)):
            data += chunk
        return data.decode("utf-8", "replace")

    def stderr_lines(self):
        return self.stderr_text().splitlines()

    def wait_listening(self, timeout=10.0) -> int:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(r"helper: listening on 127\.0\.0\.1:(\d+)\n", self.stderr_text())
            if m:
                self.port = int(m.group(1))
                return self.port
            if self.sm.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"helper did not listen; stderr: {self.stderr_text()!r}")

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self, timeout=15.0) -> int:
        self.sm.stop()
        return self.sm.wait(timeout)

    def close(self):
        self.sm.close()
        self._stderr.close()


@pytest.fixture
def start_helper():
    """start_helper(binary="mirondel-helper", env=None, listen=True) -> Helper"""
    started = []

    def start(binary="mirondel-helper", env=None, listen=True):
        h = Helper(BUILD_DIR / binary, env=env)
        started.append(h)
        if listen:
            h.wait_listening()
        return h

    yield start
    for h in started:
        h.close()


@pytest.fixture
def helper(start_helper):
    """A running helper with the default core digest."""
    return start_helper()


def raw_request(port: int, data: bytes, timeout=5.0) -> bytes:
    """Sends bytes as they are and returns what comes back until the peer closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def h2_request(port: int, method: str, path: str, headers=(), body: bytes = b"", authority=None, timeout=10.0):
    """One request over h2c with prior knowledge; returns (status, headers, body)."""
    import h2.config
    import h2.connection
    import h2.events

    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        sid = conn.get_next_available_stream_id()
        req = [(":method", method), (":path", path), (":scheme", "http"),
               (":authority", authority or f"127.0.0.1:{port}")] + list(headers)
        conn.send_headers(sid, req, end_stream=not body)
        if body:
            conn.send_data(sid, body, end_stream=True)
        s.sendall(conn.data_to_send())
        status, resp_headers, data = None, {}, b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError("connection closed before the response ended")
            for ev in conn.receive_data(chunk):
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    resp_headers = {_text(k): _text(v) for k, v in ev.headers}
                    status = int(resp_headers[":status"])
                elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                    data += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                    return status, resp_headers, data
                elif isinstance(ev, h2.events.StreamReset) and ev.stream_id == sid:
                    raise AssertionError(f"stream reset: {ev.error_code}")
            s.sendall(conn.data_to_send())


def _text(v):
    return v.decode() if isinstance(v, bytes) else v
