"""GET /events through the Windows build under the service manager, with the
Windows test core: the cases shared with the Linux suite."""
import httpx
import pytest

from shared.events import *  # noqa: F401,F403 (the tests, shared with the Linux suite)

from .test_core import core_helper  # noqa: F401 (a fixture)


@pytest.fixture
def events_helper(core_helper):  # noqa: F811
    c = core_helper
    c.port = c.s.port
    c.stop_service = lambda: c.s.control(1)
    yield c
    # Cores a test left running: the helper stops them while it still answers
    # (core_helper kills what is left after that).
    try:
        httpx.post(c.s.url("/stop"), timeout=30)
    except httpx.HTTPError:
        pass
