"""HTTP/2 deadlines and header list bound: what a peer that drips, stalls or
keeps a connection chatty with PING frames can make the helper hold."""
import socket
import struct
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import pytest

from conftest import SANITIZED
from core_support import Client, TEST_HELPER
from shared.procfs import status_kib
from shared.wire import h2_request

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS_FRAME = struct.pack(">I", 6)[1:] + bytes([0x4, 0]) + struct.pack(">I", 0) + struct.pack(">HI", 0x3, 100)
HEAD_DEADLINE, BODY_DEADLINE, WRITE_DEADLINE, IDLE_DEADLINE = 10, 30, 30, 60
SLACK = 8  # a loaded machine may be late, never early


class Closed(Exception):
    pass


class Peer:
    """An h2c client on a raw socket, driven step by step."""

    def __init__(self, port, settings=None, start=True):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        if start:
            self.conn.initiate_connection()
            if settings:
                self.conn.update_settings(settings)
            self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            try:
                self.sock.sendall(data)
            except OSError as e:
                raise Closed(e)

    def request(self, method, path, headers=(), end_stream=True):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", method), (":path", path), (":scheme", "http"),
                                     (":authority", f"127.0.0.1:{self.port}")] + list(headers),
                               end_stream=end_stream)
        self.flush()
        return sid

    def events(self, timeout):
        """Events that arrive within `timeout` seconds; Closed when the helper hangs up."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return []
        except ConnectionResetError as e:
            raise Closed(e)
        if not data:
            raise Closed("end of stream")
        events = self.conn.receive_data(data)
        self.flush()
        return events

    def close(self):
        self.sock.close()


def wait_closed(peer, until, ping_every=None):
    """Seconds from now until the helper closes the connection (None: still open at `until`)."""
    t0 = time.monotonic()
    next_ping = t0 + (ping_every or 0)
    while time.monotonic() < until:
        if ping_every and time.monotonic() >= next_ping:
            peer.conn.ping(b"still-up")
            try:
                peer.flush()
            except Closed:
                return time.monotonic()
            next_ping += ping_every
        try:
            if any(isinstance(e, h2.events.ConnectionTerminated) for e in peer.events(0.5)):
                return time.monotonic()
        except Closed:
            return time.monotonic()
    return None


# Each scenario returns (seconds from just before the helper's deadline began
# to the helper's move, what that move was): never early, late by no more than
# a loaded machine makes it.

def drip(s, data, t0, every):
    """Sends `data` a byte at a time, `every` seconds apart, until the helper hangs up."""
    try:
        for b in data:
            s.sendall(bytes([b]))
            until = time.monotonic() + every
            while (left := until - time.monotonic()) > 0:
                s.settimeout(left)
                try:
                    if s.recv(65536) == b"":  # the helper's own SETTINGS may come first
                        return time.monotonic() - t0, "closed"
                except socket.timeout:
                    break
    except OSError:
        return time.monotonic() - t0, "closed"
    return time.monotonic() - t0, "all sent"


def dripped_preface(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    return drip(s, PREFACE + SETTINGS_FRAME, time.monotonic(), 0.5)


def dripped_settings(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    t0 = time.monotonic()
    s.sendall(PREFACE)
    # 15 s for the first frame: the deadline must fall inside it.
    return drip(s, SETTINGS_FRAME, t0, 1.0)


def unfinished_header_block(port):
    peer = Peer(port)
    peer.events(1.0)
    # A HEADERS frame without END_HEADERS: a CONTINUATION must follow, and no
    # other frame may.
    block = peer.conn.encoder.encode([(":method", "GET"), (":path", "/ping"), (":scheme", "http")])
    t0 = time.monotonic()
    peer.sock.sendall(struct.pack(">I", len(block))[1:] + bytes([0x1, 0x1]) + struct.pack(">I", 1) + block)
    end = wait_closed(peer, t0 + HEAD_DEADLINE + SLACK + 5)
    return (end - t0, "closed") if end else (time.monotonic() - t0, "open")


def stream_reset_while_pinging(port, setup):
    """Pings every 2 s until the stream `setup` opened is reset."""
    t0 = time.monotonic()  # before the request: the helper's clock starts later
    peer, sid = setup(port)
    next_ping = t0
    while time.monotonic() - t0 < 60:
        if time.monotonic() >= next_ping:
            peer.conn.ping(b"still-up")
            peer.flush()
            next_ping += 2
        try:
            for e in peer.events(0.5):
                if isinstance(e, h2.events.StreamReset) and e.stream_id == sid:
                    return time.monotonic() - t0, "reset"
                if isinstance(e, (h2.events.DataReceived, h2.events.StreamEnded)) and e.stream_id == sid:
                    return time.monotonic() - t0, type(e).__name__
        except Closed:
            return time.monotonic() - t0, "closed"
    return time.monotonic() - t0, "open"


def unfinished_start_body(port):
    def setup(port):
        peer = Peer(port)
        sid = peer.request("POST", "/start", [("content-type", "application/json")], end_stream=False)
        peer.conn.send_data(sid, b'{"path": ')
        peer.flush()
        return peer, sid
    return stream_reset_while_pinging(port, setup)


def zero_window_logs(port):
    def setup(port):
        peer = Peer(port, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        return peer, peer.request("GET", "/logs")
    return stream_reset_while_pinging(port, setup)


def only_pings(port):
    t0 = time.monotonic()
    peer = Peer(port)
    end = wait_closed(peer, t0 + IDLE_DEADLINE + SLACK + 5, ping_every=2)
    return (end - t0, "closed") if end else (time.monotonic() - t0, "open")


DEADLINES = [
    # scenario, the helper's move, after seconds
    (dripped_preface, "closed", HEAD_DEADLINE),
    (dripped_settings, "closed", HEAD_DEADLINE),
    (unfinished_header_block, "closed", HEAD_DEADLINE),
    (unfinished_start_body, "reset", BODY_DEADLINE),
    (zero_window_logs, "reset", WRITE_DEADLINE),
    (only_pings, "closed", IDLE_DEADLINE),
]


def test_deadlines_hold_whatever_the_peer_sends(start_helper):
    h = start_helper(TEST_HELPER)
    client = Client(h)
    # Long lines in the ring: a /logs body that a closed window cannot take.
    assert client.start("wide 20 131072") == ""
    client.wait_logs(lambda text: text.count("wide ") == 20)

    results = {}

    def run(scenario):
        try:
            results[scenario.__name__] = scenario(h.port)
        except Exception as e:  # reported below, with the scenario's name
            results[scenario.__name__] = (None, repr(e))

    threads = [threading.Thread(target=run, args=(s,)) for s, _, _ in DEADLINES]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    for scenario, move, after in DEADLINES:
        elapsed, seen = results[scenario.__name__]
        assert seen == move and after - 0.1 <= elapsed <= after + SLACK, (scenario.__name__, results)
    # Nothing of that hurt the helper.
    assert h2_request(h.port, "GET", "/ping")[0] == 200


def exact_list(port, total):
    """Headers of a GET /ping whose list counts exactly `total` bytes."""
    base = [(":method", "GET"), (":path", "/ping"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}")]
    used = sum(len(n) + len(v) + 32 for n, v in base) + len("x-pad") + 32
    return [("x-pad", "p" * (total - used))]


LIMIT = 16 * 1024
HEADER_LISTS = [
    # case, extra header fields (or a function of the port), answer
    ("exactly the limit", lambda port: exact_list(port, LIMIT), 200),
    ("one byte beyond it", lambda port: exact_list(port, LIMIT + 1), 431),
    ("one field of 17 KiB", [("x-big", "b" * 17 * 1024)], 431),
    ("150 small fields", [(f"x-f{i}", "v" * 100) for i in range(150)], 431),
    # One indexed field repeated: a few bytes on the wire, 140 KiB decoded.
    ("128 KiB of a repeated field", [("x-rep", "r" * 400)] * 320, 431),
]


@pytest.mark.parametrize("case,fields,status", HEADER_LISTS, ids=[c[0] for c in HEADER_LISTS])
def test_header_list_beyond_the_advertised_size_is_refused(helper, case, fields, status):
    peer = Peer(helper.port)
    try:
        extra = fields(helper.port) if callable(fields) else fields
        sid = peer.request("GET", "/ping", extra)
        got, body = None, b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            events = peer.events(1.0)
            for e in events:
                if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
                    got = int(dict(e.headers)[b":status"])
                elif isinstance(e, h2.events.DataReceived) and e.stream_id == sid:
                    body += e.data
                elif isinstance(e, h2.events.StreamReset) and e.stream_id == sid:
                    pytest.fail(f"{case}: stream reset")
            if any(isinstance(e, h2.events.StreamEnded) and e.stream_id == sid for e in events):
                break
        assert got == status, case
        assert len(body) == 64 if status == 200 else body == b"Request header fields too large", (case, body)
        # The refusal ends the stream, not the connection.
        sid = peer.request("GET", "/ping")
        for _ in range(20):
            if any(isinstance(e, h2.events.StreamEnded) and e.stream_id == sid for e in peer.events(1.0)):
                break
        else:
            pytest.fail(f"{case}: the connection serves nothing more")
    finally:
        peer.close()


def test_unfinished_start_bodies_are_bounded_and_reset(helper):
    """3 connections x 100 start streams, each sending a body towards 1 MiB
    that never ends, and a PING every 2 s: the helper buffers one body's worth
    per connection and resets every stream by the body deadline."""
    before = status_kib(helper.pid)
    peers = [Peer(helper.port) for _ in range(3)]
    open_streams, codes = {}, {}
    t0 = time.monotonic()
    for p in peers:
        for _ in range(100):
            sid = p.request("POST", "/start", [("content-type", "application/json")], end_stream=False)
            open_streams[(p, sid)] = 1024 * 1024 - 1
    peak, next_ping = before, t0
    while open_streams and time.monotonic() - t0 < BODY_DEADLINE + SLACK:
        for (p, sid), left in list(open_streams.items()):
            n = min(left, p.conn.local_flow_control_window(sid), p.conn.max_outbound_frame_size)
            if n > 0:
                p.conn.send_data(sid, b" " * n)
                open_streams[(p, sid)] = left - n
        if time.monotonic() >= next_ping:
            for p in peers:
                p.conn.ping(b"still-up")
            next_ping += 2
        for p in peers:
            p.flush()
            for e in p.events(0.05):
                if isinstance(e, h2.events.StreamReset):
                    codes[(p, e.stream_id)] = e.error_code
                    open_streams.pop((p, e.stream_id), None)
                elif isinstance(e, (h2.events.ResponseReceived, h2.events.StreamEnded)):
                    pytest.fail(f"a start without its body was answered: {e}")
        peak = max(peak, status_kib(helper.pid))
    for p in peers:
        p.close()
    assert not open_streams, f"{len(open_streams)} streams outlived the body deadline"
    assert set(codes.values()) == {h2.errors.ErrorCodes.REFUSED_STREAM, h2.errors.ErrorCodes.CANCEL}, codes
    if not SANITIZED:  # the resets are checked there too; the memory is the runtime's
        assert peak - before < 16 * 1024, f"grew by {(peak - before) >> 10} MiB"
