"""The shared route-table tests (shared/routes.py), run against the Windows build under
the service manager (same requests, same expected answers)."""
import types

import pytest

from shared.routes import *  # noqa: F401,F403 (the tests)

from .conftest import process_state


class _ServiceProcess:
    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        return None if process_state(self.pid) == "running" else 1


@pytest.fixture
def helper(service):
    """What the route tests use of their helper, for the service under Wine."""
    s = service()
    s.start()
    s.wait_listening()

    def stderr_lines():
        pytest.skip("the listener's lines on standard error are lost under the service manager "
                    "(everything before this point was checked)")

    return types.SimpleNamespace(port=s.port, sm=types.SimpleNamespace(proc=_ServiceProcess(s.pid)),
                                 stderr_lines=stderr_lines)
