"""Requests as bytes on a socket, for what an HTTP library would tidy up or
refuse to send, and h2c with prior knowledge."""
import socket

import h2.config
import h2.connection
import h2.events


def raw_request(port: int, data: bytes, timeout=5.0) -> bytes:
    """Sends bytes as they are and returns what comes back until the peer closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def h2_client(port: int, method: str, path: str, headers=(), authority=None, end_stream=True):
    """A client-side h2 connection whose preface and request on stream 1 wait
    in data_to_send()."""
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    req = [(":method", method), (":path", path), (":scheme", "http"),
           (":authority", authority or f"127.0.0.1:{port}")] + list(headers)
    conn.send_headers(1, req, end_stream=end_stream)
    return conn


def h2_request(port: int, method: str, path: str, headers=(), body: bytes = b"", authority=None, timeout=10.0):
    """One request over h2c with prior knowledge; returns (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        conn = h2_client(port, method, path, headers, authority, end_stream=not body)
        sid = 1
        if body:
            conn.send_data(sid, body, end_stream=True)
        s.sendall(conn.data_to_send())
        status, resp_headers, data = None, {}, b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError("connection closed before the response ended")
            for ev in conn.receive_data(chunk):
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    resp_headers = {_text(k): _text(v) for k, v in ev.headers}
                    status = int(resp_headers[":status"])
                elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                    data += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                    return status, resp_headers, data
                elif isinstance(ev, h2.events.StreamReset) and ev.stream_id == sid:
                    raise AssertionError(f"stream reset: {ev.error_code}")
            s.sendall(conn.data_to_send())


def _text(v):
    return v.decode() if isinstance(v, bytes) else v


def http1_start(port: int, body: bytes) -> bytes:
    """A whole POST /start over HTTP/1.1 with `body` as its JSON."""
    return (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % (port, len(body))) + body
