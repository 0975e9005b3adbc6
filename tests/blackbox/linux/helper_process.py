"""The helper under the development service manager, as the Linux black-box
suite and the benchmarks (bench/) drive it."""
import os
import pathlib
import re
import signal
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "scripts"))

from devsm import ServiceManager  # noqa: E402

# The first line of a report by AddressSanitizer, LeakSanitizer,
# ThreadSanitizer or UBSan. A sanitized helper may find a fault and live on
# (TSan without halt_on_error) or end while the test no longer watches it.
SANITIZER_REPORT = re.compile(r"^.*(?:(?:ERROR|WARNING|FATAL): \w*Sanitizer|: runtime error: ).*$", re.M)


class Helper:
    """One helper process under the development service manager."""

    def __init__(self, binary, env=None, cgroup=True):
        self._stderr = tempfile.TemporaryFile()
        self.sm = ServiceManager([str(binary)], stderr=self._stderr, env=env, cgroup=cgroup)
        self.port = None

    @property
    def pid(self):
        return self.sm.proc.pid

    def stderr_text(self) -> str:
        # pread: the helper writes through the same open file, whose offset a
        # seek here would move under its feet.
        fd, data = self._stderr.fileno(), b""
        while chunk := os.pread(fd, 65536, len(data)):
            data += chunk
        return data.decode("utf-8", "replace")

    def stderr_lines(self):
        return self.stderr_text().splitlines()

    def wait_listening(self, timeout=10.0, after=0) -> int:
        """The port of the first listening line past `after` characters of stderr."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # Whether it had ended before its output was read: a helper that writes
            # the line and ends between the two has still written it.
            ended = self.sm.proc.poll() is not None
            m = re.search(r"helper: listening on 127\.0\.0\.1:(\d+)\n", self.stderr_text()[after:])
            if m:
                self.port = int(m.group(1))
                return self.port
            if ended:
                break
            time.sleep(0.02)
        raise AssertionError(f"helper did not listen; stderr: {self.stderr_text()!r}")

    def restart(self, sig=signal.SIGTERM, while_down=None) -> int:
        """The next helper of the service, after this one ended with `sig`; its port."""
        seen = len(self.stderr_text())
        self.sm.restart(sig, while_down=while_down)
        return self.wait_listening(after=seen)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self, timeout=15.0) -> int:
        self.sm.stop()
        return self.sm.wait(timeout)

    def close(self):
        try:
            self.sm.close()  # kills the helper if it still runs, and waits for it
            text = self.stderr_text()
        finally:
            self._stderr.close()
        if report := SANITIZER_REPORT.search(text):
            raise AssertionError(f"sanitizer report from the helper: {report.group(0)}\n{text[report.start():][:8000]}")
