"""The control API as the black-box suites use it, the same for the Linux
helper and the Windows one under Wine: every call checks the status and the
content type that the route promises."""
import time

import httpx


class ControlApi:
    def __init__(self, url):
        self.url = url  # path -> absolute URL of the helper under test

    def start(self, path: str, arg, home_dir=None, ipc_auth=None, timeout=30.0, restart=None):
        doc = {"path": path, "arg": arg}
        if home_dir is not None:
            doc["home_dir"] = home_dir
        if ipc_auth is not None:
            doc["ipc_auth"] = ipc_auth
        if restart is not None:
            doc["restart"] = restart
        r = httpx.post(self.url("/start"), json=doc, timeout=timeout)
        assert (r.status_code, r.headers["content-type"]) == (200, "text/plain; charset=utf-8")
        return r.text

    def stop(self):
        r = httpx.post(self.url("/stop"), timeout=30.0)
        assert (r.status_code, r.headers["content-type"], r.text) == (200, "text/plain; charset=utf-8", "")

    def logs(self):
        r = httpx.get(self.url("/logs"))
        assert (r.status_code, r.headers["content-type"]) == (200, "text/plain")
        return r.text

    def wait_logs(self, predicate, timeout=10.0):
        """The logs body once `predicate` holds for it."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.logs()
            if predicate(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"logs never matched; last: {text!r}")
            time.sleep(0.02)
