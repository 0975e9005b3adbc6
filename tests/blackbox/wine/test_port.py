"""The listener's hold on its port and its connections, under Wine as on Windows."""
import json
import os
import pathlib
import socket
import subprocess
import time
import uuid

import pytest

from shared.wire import http1_start

from .conftest import PORTS, UNDER_WINE, win_path


@pytest.mark.parametrize("reuse", [False, True], ids=["plain", "reuseaddr"])
def test_no_other_socket_can_bind_the_port_while_the_helper_listens(service, reuse):
    s = service()
    s.start()
    assert s.wait_listening() == PORTS[0]
    other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if reuse:
        # On Windows the option lets a socket take a port from one that did not set SO_EXCLUSIVEADDRUSE.
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    with other, pytest.raises(OSError):
        other.bind(("127.0.0.1", PORTS[0]))
    # Still the helper's.
    assert s.wait_listening() == PORTS[0]


def linux_process(name):
    """The Linux process that runs a Windows program under this run's Wine prefix."""
    # Another run on the host may have its own helper under its own prefix.
    own_prefix = b"WINEPREFIX=" + os.environ["WINEPREFIX"].encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if name.encode() not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if own_prefix in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue
    [pid] = found
    return pid


def bytes_read(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(next(l for l in f if l.startswith("rchar:")).split()[1])


@pytest.fixture
def endless_file():
    # On the prefix's own drive: the helper reads only from volumes on an
    # internal bus, which Wine's Z: (the Unix tree) does not report.
    path = pathlib.Path(os.environ["WINEPREFIX"], "drive_c", f"endless-{uuid.uuid4().hex}")
    subprocess.run(["truncate", "-s", "8T", str(path)], check=True)
    yield path
    path.unlink()


@pytest.mark.skipif(not UNDER_WINE, reason="watches the Wine process from Linux")
def test_a_start_whose_client_has_gone_stops_hashing(service, endless_file):
    s = service()
    s.start()
    s.wait_listening()
    pid = linux_process("mirondel-helper.exe")
    body = json.dumps({"path": win_path(endless_file), "arg": ""}).encode()
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        c.sendall(http1_start(s.port, body))
        before = bytes_read(pid)
        deadline = time.monotonic() + 60
        while bytes_read(pid) - before < 8 << 20:
            assert time.monotonic() < deadline, "the helper never started hashing"
            time.sleep(0.05)
    time.sleep(1.0)
    read = bytes_read(pid)
    time.sleep(2.0)
    assert bytes_read(pid) - read < 64 << 10
    assert s.wait_listening() == PORTS[0]
