"""The listener's hold on its port, under Wine as on Windows."""
import socket

import pytest

from conftest import PORTS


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
