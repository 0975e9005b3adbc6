"""GET /status of the Windows build under the service manager, with the
Windows test core: the cases shared with the Linux suite."""
import pytest

from shared.status import *  # noqa: F401,F403 (the tests, shared with the Linux suite)

from .conftest import win_path
from .test_core import CORE, core_helper  # noqa: F401 (a fixture)


@pytest.fixture
def status_helper(core_helper):  # noqa: F811
    c = core_helper
    c.port = c.s.port
    c.url = c.s.url
    c.core_path = win_path(CORE)
    return c
