"""Event streams as a client reads them, over raw HTTP/1.1 (chunked),
HTTP/1.0 (ended by close) and h2c, with an EventSource client's parse."""
import socket
import time

import h2.config
import h2.connection
import h2.events


class SseParser:
    """The text/event-stream parse of an EventSource client: CR, LF and CRLF
    end lines, a blank line dispatches, the id carries over."""

    def __init__(self):
        self.buf = ""
        self.event, self.data, self.id = "", None, ""
        self.comments = 0

    def feed(self, text: str):
        self.buf += text
        out = []
        while True:
            cut = min((i for i in (self.buf.find("\r"), self.buf.find("\n")) if i >= 0), default=-1)
            if cut < 0 or (self.buf[cut] == "\r" and cut + 1 == len(self.buf)):
                return out  # an unfinished line, or a CR whose LF may follow
            line = self.buf[:cut]
            self.buf = self.buf[cut + (2 if self.buf[cut:cut + 2] == "\r\n" else 1):]
            if line == "":
                if self.data is not None:
                    out.append({"event": self.event or "message", "id": self.id, "data": self.data})
                self.event, self.data = "", None
            elif line.startswith(":"):
                self.comments += 1
            else:
                name, _, value = line.partition(":")
                value = value[1:] if value.startswith(" ") else value
                if name == "event":
                    self.event = value
                elif name == "id":
                    self.id = value
                elif name == "data":
                    self.data = value if self.data is None else self.data + "\n" + value


class Http1Stream:
    """GET /events on a socket of its own."""

    def __init__(self, port, version="1.1", headers=(), timeout=10.0, host=None, path="/events"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        lines = [f"GET {path} HTTP/{version}", f"Host: {host or f'127.0.0.1:{port}'}"]
        lines += [f"{k}: {v}" for k, v in headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.raw = b""
        self.parser = SseParser()
        self.ended = False      # the peer closed
        self.last_chunk = False  # the chunked body's terminating chunk came
        head = self._read_until(b"\r\n\r\n")
        status_line, *fields = head.decode("latin-1").split("\r\n")
        self.status_line = status_line
        self.status = int(status_line.split()[1])
        self.headers = {}
        for f in fields:
            k, _, v = f.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.chunked = self.headers.get("transfer-encoding") == "chunked"
        self.body = b""  # the decoded body so far
        if "content-length" in self.headers:
            n = int(self.headers["content-length"])
            while len(self.raw) < n and self._recv():
                pass
            self.body, self.raw = self.raw[:n], self.raw[n:]

    def _recv(self):
        try:
            b = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not b:
            self.ended = True
            return False
        self.raw += b
        return True

    def _read_until(self, marker):
        while marker not in self.raw:
            if not self._recv():
                raise AssertionError(f"no {marker!r} before the end: {self.raw!r}")
        head, _, self.raw = self.raw.partition(marker)
        return head

    def _decode(self):
        """Moves what has arrived from `raw` to decoded text; checks the chunk framing."""
        if not self.chunked:
            data, self.raw = self.raw, b""
            return data
        data = b""
        while True:
            line, sep, rest = self.raw.partition(b"\r\n")
            if not sep:
                return data
            size = int(line, 16)
            if len(rest) < size + 2:
                return data
            assert rest[size:size + 2] == b"\r\n", rest[:size + 2]
            data += rest[:size]
            self.raw = rest[size + 2:]
            if size == 0:
                self.last_chunk = True
                return data

    def read(self, timeout=10.0):
        """The events that arrive within `timeout`, at least one unless the stream ends."""
        deadline = time.monotonic() + timeout
        events = self._take()
        while not events and not self.ended and not self.last_chunk and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            if not self._recv():
                break
            events = self._take()
        return events

    def _take(self):
        data = self._decode()
        self.body += data
        return self.parser.feed(data.decode("utf-8"))

    def events(self, n, timeout=10.0):
        """Exactly the next `n` events (more that arrive with them stay queued)."""
        deadline = time.monotonic() + timeout
        got = getattr(self, "_queued", [])
        while len(got) < n and time.monotonic() < deadline and not self.ended:
            got += self.read(max(0.01, deadline - time.monotonic()))
        self._queued = got[n:]
        assert len(got) >= n, f"{len(got)} of {n} events: {got[-3:]}"
        return got[:n]

    def until_end(self, timeout=10.0):
        """Every event until the peer ends the stream."""
        deadline = time.monotonic() + timeout
        got = getattr(self, "_queued", [])
        self._queued = []
        while not self.ended and not self.last_chunk and time.monotonic() < deadline:
            got += self.read(max(0.01, deadline - time.monotonic()))
        assert self.ended or self.last_chunk, "the stream did not end"
        return got

    def close(self):
        self.sock.close()


class H2Stream:
    """GET /events on stream 1 of an h2c connection; the window is opened as data arrives."""

    def __init__(self, port, headers=(), timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.send_headers(1, [(":method", "GET"), (":path", "/events"), (":scheme", "http"),
                                   (":authority", f"127.0.0.1:{port}")] + list(headers), end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        self.parser = SseParser()
        self.headers = None
        self.ended = False
        self.reset = None
        self._queued = []
        while self.headers is None and not self.ended:
            self._queued += self._pump()

    def _pump(self):
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return []
        if not chunk:
            self.ended = True
            return []
        out = []
        for ev in self.conn.receive_data(chunk):
            if isinstance(ev, h2.events.ResponseReceived):
                self.headers = {_text(k): _text(v) for k, v in ev.headers}
                self.status = int(self.headers[":status"])
            elif isinstance(ev, h2.events.DataReceived):
                out += self.parser.feed(ev.data.decode("utf-8"))
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                self.ended = True
            elif isinstance(ev, h2.events.StreamReset):
                self.reset = ev.error_code
                self.ended = True
        self.sock.sendall(self.conn.data_to_send())
        return out

    def events(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        got = self._queued
        while len(got) < n and time.monotonic() < deadline and not self.ended:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            got += self._pump()
        self._queued = got[n:]
        assert len(got) >= n, f"{len(got)} of {n} events: {got[-3:]}"
        return got[:n]

    def until_end(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        got, self._queued = self._queued, []
        while not self.ended and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            got += self._pump()
        assert self.ended, "the stream did not end"
        return got

    def close(self):
        self.sock.close()


def _text(v):
    return v.decode() if isinstance(v, bytes) else v
