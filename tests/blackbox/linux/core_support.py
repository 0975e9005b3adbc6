"""The test core and the helper built to run it, as the core suites drive
them: the client and the fixture that cleans up every core."""
import hashlib
import os
import signal
import time

import httpx
import pytest

from conftest import BUILD_DIR
from shared.control_api import ControlApi
from shared.procfs import children_of

TEST_HELPER = "mirondel-helper-test"
CORE = BUILD_DIR / "test-core"


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


class Client(ControlApi):
    def __init__(self, helper):
        super().__init__(helper.url)
        self.h = helper

    def start(self, arg, path=CORE, home_dir=None, ipc_auth=None, timeout=30.0, restart=None):
        return super().start(str(path), arg, home_dir, ipc_auth, timeout, restart)

    def ping(self):
        return httpx.get(self.h.url("/ping")).text

    def cores(self):
        return children_of(self.h.pid)


@pytest.fixture
def core_helper(start_helper):
    """The helper bound to the test core; every core it leaves behind is killed."""
    h = start_helper(TEST_HELPER)
    c = Client(h)
    left = []
    c.leave = left.append
    yield c
    for pid in children_of(h.pid) + left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()
