"""GET /events through the Windows build under the service manager, with the
Windows test core: the cases shared with the Linux suite."""
import httpx
import pytest

from shared.events import *  # noqa: F401,F403 (the tests, shared with the Linux suite)

from .conftest import process_state, kill
from .test_core import Client


@pytest.fixture
def events_helper(service):
    s = service("mirondel-helper-test.exe")
    s.start()
    s.wait_listening()
    c = Client(s)
    c.port = s.port
    c.stop_service = lambda: s.control(1)
    yield c
    # Cores a test left running: the helper stops them while it still answers.
    try:
        httpx.post(s.url("/stop"), timeout=30)
    except httpx.HTTPError:
        pass
    for pid in c.cores:
        if process_state(pid) == "running":
            kill(pid)
