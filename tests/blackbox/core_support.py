"""The test core and the helper built to run it, as the core suites drive
them: the client, the fixture that cleans up every core, and /proc look-ups."""
import hashlib
import os
import signal
import time

import httpx
import pytest

from control_api import ControlApi
from conftest import BUILD_DIR

TEST_HELPER = "mirondel-helper-test"
CORE = BUILD_DIR / "test-core"
REFUSAL = ("The SHA256 hash of the program requesting execution is: {}. The helper program only allows "
           "execution of applications with the SHA256 hash: {}.")


def living_children(pid):
    """Processes whose parent is `pid` and that have not ended."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if int(ppid) == pid and state != "Z":
            found.append(int(name))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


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

    def start(self, arg, path=CORE, home_dir=None, ipc_auth=None, timeout=30.0):
        return super().start(str(path), arg, home_dir, ipc_auth, timeout)

    def ping(self):
        return httpx.get(self.h.url("/ping")).text

    def cores(self):
        return living_children(self.h.pid)


@pytest.fixture
def core_helper(start_helper):
    """The helper bound to the test core; every core it leaves behind is killed."""
    h = start_helper(TEST_HELPER)
    c = Client(h)
    left = []
    c.leave = left.append
    yield c
    for pid in living_children(h.pid) + left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()
