"""The restart policy of the Windows build under the service manager, with
the Windows test core: the cases shared with the Linux suite."""
import httpx
import pytest

from shared.restarts import *  # noqa: F401,F403 (the tests, shared with the Linux suite)
from shared.restarts import restart_client

from .conftest import sha256, win_path
from .test_core import CORE, core_helper  # noqa: F401 (a fixture)


@pytest.fixture
def restart_helper(core_helper, tmp_path):  # noqa: F811
    c = restart_client(core_helper, core_helper.s.url, core_helper.s.port, sha256(CORE),
                       lambda name: (win_path(tmp_path / name, resolve=False), tmp_path / name))
    yield c
    # A pending restart must not outlive the test: a stop ends the policy.
    try:
        httpx.post(c.s.url("/stop"), timeout=30)
    except httpx.HTTPError:
        pass
