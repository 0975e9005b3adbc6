"""A real EventSource client (the `eventsource` npm package under Node.js,
installed by scripts/setup) reads the stream and, after its connection is
cut, reconnects with its Last-Event-ID and goes on without a repeat or a hole."""
import json
import pathlib
import queue
import socket
import subprocess
import threading
import time

from core_support import core_helper  # noqa: F401

NODE_DIR = pathlib.Path(__file__).resolve().parents[1] / "node"


class CuttingProxy:
    """Forwards connections to the helper and can cut them all; keeps each request's bytes."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.requests, self.open = [], []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            self.open += [client, server]
            self.requests.append(b"")
            index = len(self.requests) - 1
            threading.Thread(target=self._pipe, args=(client, server, index), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, None), daemon=True).start()

    def _pipe(self, src, dst, index):
        while True:
            try:
                data = src.recv(65536)
                if not data:
                    break
                if index is not None:
                    self.requests[index] += data
                dst.sendall(data)
            except OSError:
                break
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        for s in self.open:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.open = []


def test_an_eventsource_client_resumes_with_its_last_event_id(core_helper):
    assert (NODE_DIR / "node_modules" / "eventsource").is_dir(), "run scripts/setup (npm ci in tests/blackbox/node)"
    c = core_helper
    c.start("lines 5")
    c.wait_logs(lambda t: "line 5\n" in t)
    proxy = CuttingProxy(c.h.port)
    node = subprocess.Popen(["node", str(NODE_DIR / "follow.js"), f"http://127.0.0.1:{proxy.port}/events",
                             f"127.0.0.1:{c.h.port}"], stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(json.loads(l)) for l in node.stdout], daemon=True).start()

    def until(predicate, timeout=15):
        seen, deadline = [], time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                e = lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            seen.append(e)
            if predicate(e):
                return seen
        raise AssertionError(f"never came; saw {seen}")

    try:
        first = until(lambda e: e.get("data") == "line 5")
        run = first[-1]["id"].split("-")[0]
        assert [(e["id"], e["data"]) for e in first if e["type"] == "log"] == [(f"{run}-{i}", f"line {i}")
                                                                               for i in range(1, 6)]
        proxy.cut()
        until(lambda e: e["type"] == "error")
        c.start("lines 3")
        c.wait_logs(lambda t: t.endswith("line 3\n") and t.count("line 3\n") == 2)
        again = until(lambda e: e.get("data") == "line 3" and e.get("id") == f"{run}-8")
        assert [(e["id"], e["data"]) for e in again if e["type"] == "log"] == [(f"{run}-6", "line 1"),
                                                                               (f"{run}-7", "line 2"),
                                                                               (f"{run}-8", "line 3")]
        assert len(proxy.requests) == 2
        assert f"\r\nlast-event-id: {run}-5\r\n".encode() in proxy.requests[1].lower()
    finally:
        node.kill()
        node.wait()
        proxy.listener.close()
