"""Black-box harness: the real helper under the development service manager,
each test in a network namespace of its own (the port table is fixed and
shared with the whole machine, so tests could otherwise collide)."""
import contextlib
import ctypes
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[3]
BUILD_DIR = pathlib.Path(os.environ.get("HELPER_BUILD_DIR", REPO / "build" / "linux"))
sys.path.insert(0, str(REPO / "scripts"))
sys.path.insert(0, str(REPO / "tests" / "blackbox"))  # the shared package

from helper_process import Helper  # noqa: E402  (test modules import it from here)


def _sanitized(build_dir):
    try:
        cache = (build_dir / "CMakeCache.txt").read_text()
    except OSError:
        return False
    return re.search(r"^CMAKE_CXX_FLAGS:STRING=.*-fsanitize=", cache, re.M) is not None


# The asan and tsan builds: their shadow memory, red zones and quarantine of
# freed blocks are what a bound on the helper's memory would measure there.
SANITIZED = _sanitized(BUILD_DIR)
measures_memory = pytest.mark.skipif(SANITIZED, reason="a sanitizer runtime's own memory would be measured")

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


@pytest.fixture(autouse=True)
def netns():
    """A fresh network namespace with only loopback, for this test alone."""
    if _libc.unshare(CLONE_NEWNET) != 0:
        pytest.fail(f"unshare(CLONE_NEWNET): {os.strerror(ctypes.get_errno())}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    yield


@pytest.fixture
def tmp_path():
    """A fresh folder for the test that every user may search from / down, as
    the folders of an installed core are: the helper names faults and digests
    only of files that every user could reach. (pytest's own folders are 0700,
    and each pytest run sets them back, so they cannot be opened up.)"""
    path = pathlib.Path(tempfile.mkdtemp(prefix="helper-test-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def start_helper():
    """start_helper(binary="mirondel-helper", env=None, listen=True, cgroup=True) -> Helper
    (cgroup=False: no delegated cgroup even where the host allows one)"""
    with contextlib.ExitStack() as started:
        def start(binary="mirondel-helper", env=None, listen=True, cgroup=True):
            h = started.enter_context(contextlib.closing(Helper(BUILD_DIR / binary, env=env, cgroup=cgroup)))
            if listen:
                h.wait_listening()
            return h

        yield start


@pytest.fixture
def helper(start_helper):
    """A running helper with the default core digest."""
    return start_helper()
