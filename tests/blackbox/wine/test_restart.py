"""The restart policy of the Windows build under the service manager, with
the Windows test core: the cases shared with the Linux suite."""
import httpx
import pytest

from shared.restarts import *  # noqa: F401,F403 (the tests, shared with the Linux suite)

from .conftest import sha256, win_path
from .test_core import CORE, core_helper  # noqa: F401 (a fixture)

STATE_HEADERS = ("core-state", "core-pid", "core-exit-code", "core-signal")


@pytest.fixture
def restart_helper(core_helper, tmp_path):  # noqa: F811
    c = core_helper
    c.port = c.s.port

    def ping_state():
        r = httpx.get(c.s.url("/ping"))
        assert (r.status_code, r.text) == (200, sha256(CORE))
        return {k: r.headers[k] for k in STATE_HEADERS if k in r.headers}

    c.ping_state = ping_state
    c.scratch = lambda name: (win_path(tmp_path / name, resolve=False), tmp_path / name)
    yield c
    # A pending restart must not outlive the test: a stop ends the policy.
    try:
        httpx.post(c.s.url("/stop"), timeout=30)
    except httpx.HTTPError:
        pass
