"""The HTTP/1 wire as a client drives it: raw requests over real sockets and the exact answers."""

import re
import socket
import threading

import pytest

from tarnwick import _native as n
from test_handler_server import exchange, host_port, read_head, tunnel_worker_handler

pytestmark = pytest.mark.usefixtures("no_descriptor_leaks")

H = b"Host: h\r\n"
CLOSE = b"GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"


def dated(raw):
    return re.sub(rb"\r\ndate: [^\r]*", b"\r\ndate: D", raw)


def answer(status, fields=(), body=b""):
    head = f"HTTP/1.1 {status}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields)
    return head.encode() + b"\r\n" + body


def text(body, status="200 OK", close=False):
    fields = [("content-type", "text/plain; charset=utf-8"), ("date", "D")]
    if close:
        fields.append(("connection", "close"))
    fields.append(("content-length", len(body)))
    return answer(status, fields, body)


def error(status, close=False, server=None):
    fields = [("content-type", "text/plain; charset=utf-8")]
    if server:
        fields.append(("server", server))
    fields.append(("date", "D"))
    if close:
        fields.append(("connection", "close"))
    fields.append(("content-length", len(status) + 1))
    return answer(status, fields, f"{status}\n".encode())


# The client's own close comes after the length; a close the server decides is a field of the response.
LAST = answer("200 OK", [("content-type", "text/plain; charset=utf-8"), ("date", "D"), ("content-length", 9),
                         ("connection", "close")], b"GET /last")


def handler(request):
    path = request.path
    if path.startswith("/status/"):
        return n.Response.empty(int(path[len("/status/"):]))
    if path == "/text103":
        return n.Response.text(103, "x")
    if path == "/body":
        try:
            return n.Response.bytes(200, request.body.read() if request.has_body else b"-")
        except n.RequestBodyError as failure:
            return n.Response.text(200, f"{type(failure).__name__}: {failure}")
    return n.Response.text(200, f"{request.method} {path}")


BUFFER = dict(request_body_mode="buffer", max_request_body_bytes=1 << 20)
STREAM = dict(request_body_mode="stream", max_request_body_bytes=1 << 20)
CHUNKED = b"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"


def refused(status, **options):
    return error(status, close=True, **options)


def stream_failure(message):
    return text(message.encode(), close=True)


# server options, request bytes, exact answer (date values masked as D)
WIRE_CASES = [
    # A final 1xx is refused: the pipelined request behind it keeps its own answer.
    ("final-100", BUFFER, b"GET /status/100 HTTP/1.1\r\n" + H + b"\r\n" + CLOSE,
     error("500 Internal Server Error") + LAST),
    ("final-103-text", BUFFER, b"GET /text103 HTTP/1.1\r\n" + H + b"\r\n" + CLOSE,
     error("500 Internal Server Error") + LAST),
    ("final-101-no-tunnel", BUFFER, b"GET /status/101 HTTP/1.1\r\n" + H + b"\r\n" + CLOSE,
     error("500 Internal Server Error") + LAST),
    ("101-upgrade-asked-not-accepted", BUFFER,
     b"GET /status/101 HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n" + CLOSE,
     error("500 Internal Server Error") + LAST),
    # 205 carries a zero length, so the connection can go on.
    ("reset-content", BUFFER, b"GET /status/205 HTTP/1.1\r\n" + H + b"\r\n" + CLOSE,
     answer("205 Reset Content", [("date", "D"), ("content-length", 0)]) + LAST),
    # A bare LF ends the request line: the version is fine, the line ending is not.
    ("bare-lf-request-line", BUFFER, b"GET / HTTP/1.1\nHost: h\r\n\r\n", refused("400 Bad Request")),
    # Empty lines before a request line are skipped, at the start and between requests.
    ("leading-crlf", BUFFER, b"\r\n\r\nGET /a HTTP/1.1\r\n" + H + b"\r\n" + CLOSE, text(b"GET /a") + LAST),
    ("leading-bare-lf", BUFFER, b"\nGET /a HTTP/1.1\r\n" + H + b"\r\n" + CLOSE, text(b"GET /a") + LAST),
    ("crlf-after-body", BUFFER, b"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc\r\n" + CLOSE,
     answer("200 OK", [("date", "D"), ("content-length", 3)], b"abc") + LAST),
    # Broken chunk framing is the client's fault (400), in either body mode.
    ("chunk-size-zz", BUFFER, CHUNKED + b"zz\r\n", refused("400 Bad Request")),
    ("chunk-size-underscore", BUFFER, CHUNKED + b"6_0\r\nabcdef\r\n0\r\n\r\n", refused("400 Bad Request")),
    ("chunk-size-hex-prefix", BUFFER, CHUNKED + b"0x20\r\n\r\n", refused("400 Bad Request")),
    ("chunk-size-overflow", BUFFER, CHUNKED + b"10000000000000000\r\n", refused("400 Bad Request")),
    ("chunk-data-without-crlf", BUFFER, CHUNKED + b"3\r\nabcX\r\n0\r\n\r\n", refused("400 Bad Request")),
    ("stream-chunk-size-zz", STREAM, CHUNKED + b"zz\r\n",
     stream_failure("RequestBodyError: invalid chunk framing: malformed chunk line")),
    # Framing fields in trailers are refused like any forbidden trailer field.
    ("trailer-content-length", BUFFER, CHUNKED + b"3\r\nabc\r\n0\r\nContent-Length: 3\r\n\r\n",
     refused("400 Bad Request")),
    ("trailer-transfer-encoding", BUFFER, CHUNKED + b"3\r\nabc\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n",
     refused("400 Bad Request")),
    ("stream-trailer-content-length", STREAM, CHUNKED + b"3\r\nabc\r\n0\r\nContent-Length: 3\r\n\r\n",
     stream_failure("RequestBodyDisconnectedError: transport error: forbidden trailer field: content-length")),
    # A chunk line or trailer section that cannot complete within a read step is refused at once.
    ("chunk-extension-70k", BUFFER, CHUNKED + b"1;" + b"e" * 70000 + b"\r\nx\r\n0\r\n\r\n",
     refused("400 Bad Request")),
    ("trailer-field-70k", BUFFER, CHUNKED + b"1\r\nx\r\n0\r\nX-Big: " + b"t" * 70000 + b"\r\n\r\n",
     refused("400 Bad Request")),
    ("stream-chunk-extension-70k", STREAM, CHUNKED + b"1;" + b"e" * 70000 + b"\r\nx\r\n0\r\n\r\n",
     stream_failure("RequestBodyError: invalid chunk framing: chunk line is too long")),
    # Only chunked is decoded: another coding in the list is not implemented.
    ("coding-gzip-chunked", BUFFER, b"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
     b"3\r\nabc\r\n0\r\n\r\n", refused("501 Not Implemented")),
    ("coding-identity-chunked", BUFFER, b"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, chunked\r\n"
     b"\r\n3\r\nabc\r\n0\r\n\r\n", refused("501 Not Implemented")),
    ("coding-two-fields", BUFFER, b"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: foo\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", refused("501 Not Implemented")),
    # A framing field is never unfolded.
    ("folded-transfer-encoding", BUFFER, b"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
     b"3\r\nabc\r\n0\r\n\r\n", refused("400 Bad Request")),
    ("folded-content-length", BUFFER, b"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n 3\r\n\r\nabc",
     refused("400 Bad Request")),
    # Malformed heads get the canonical error responses, with the server's fields.
    ("malformed-head-server-field", dict(server_header="demo/1"), b"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n",
     refused("400 Bad Request", server="demo/1")),
    ("malformed-head-empty-policy", dict(error_policy="empty"), b"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n",
     answer("400 Bad Request", [("date", "D"), ("connection", "close"), ("content-length", 0)])),
    # The tokeniser refuses a control byte in a value or the target; a name's length is the service's
    # check, which leaves the connection open.
    ("control-byte-in-value", {}, b"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01b\r\n\r\n", refused("400 Bad Request")),
    ("control-byte-in-target", {}, b"GET /a\x01b HTTP/1.1\r\nHost: h\r\n\r\n", refused("400 Bad Request")),
    ("delete-in-target", {}, b"GET /a\x7fb HTTP/1.1\r\nHost: h\r\n\r\n", refused("400 Bad Request")),
    ("name-of-256-bytes", BUFFER, b"GET /a HTTP/1.1\r\n" + H + b"N" * 256 + b": v\r\n\r\n" + CLOSE,
     text(b"GET /a") + LAST),
    ("name-of-257-bytes", BUFFER, b"GET /a HTTP/1.1\r\n" + H + b"N" * 257 + b": v\r\n\r\n" + CLOSE,
     error("400 Bad Request") + LAST),
    ("too-many-headers", dict(max_headers=1), b"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n",
     refused("431 Request Header Fields Too Large")),
    ("unsupported-version", {}, b"GET / HTTP/1.2\r\nHost: h\r\n\r\n", refused("505 HTTP Version Not Supported")),
]


@pytest.mark.parametrize("options,wire,expected", [c[1:] for c in WIRE_CASES], ids=[c[0] for c in WIRE_CASES])
def test_wire_answers(options, wire, expected):
    with n.Server(handler=handler, port=0, **options) as server:
        raw = dated(exchange(server, wire))
    assert raw == expected


# ---- tunnel heads -------------------------------------------------------------------------------

UPGRADE = b"GET /t HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\n"
CONNECT = b"CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"


# A close that is due (here the last request the connection may serve) leaves
# a switching head as it is: the tunnel ends the connection itself.
@pytest.mark.parametrize("opening,status_line,connection", [
    (UPGRADE, b"HTTP/1.1 101 Switching Protocols", "upgrade"),
    (CONNECT, b"HTTP/1.1 200 OK", None),
])
def test_switching_head_keeps_its_connection_field(opening, status_line, connection):
    workers = []

    def echo(tunnel):
        while (data := tunnel.recv()) is not None:
            tunnel.send(data)
        tunnel.close()

    with n.Server(handler=tunnel_worker_handler(echo, workers), port=0, max_requests_per_connection=1) as server:
        with socket.create_connection(host_port(server), timeout=5) as sock:
            sock.sendall(opening)
            head = read_head(sock)
            lines = head.split(b"\r\n")
            fields = dict(line.decode().lower().split(": ", 1) for line in lines[1:] if line)
            assert (lines[0], fields.get("connection")) == (status_line, connection)
            sock.sendall(b"ping")
            assert sock.recv(64) == b"ping"
            sock.shutdown(socket.SHUT_WR)
            assert sock.recv(64) == b""
        for worker in workers:
            worker.join(5)
            assert not worker.is_alive()


# ---- a peer that closes in the middle of a body ----------------------------------------------------

# The handler reads only once the client has gone, so what it sees is the
# engine's account of the early close, not a cancellation.
@pytest.mark.parametrize("tail,message", [
    (b"Content-Length: 10\r\n\r\nabc", "premature EOF: received 3 of 10 expected bytes"),
    (b"Transfer-Encoding: chunked\r\n\r\n5\r\nab", "premature EOF after 2 bytes"),
])
def test_peer_closing_early_is_an_incomplete_body(tail, message):
    gone = threading.Event()
    handled = threading.Event()
    seen = []

    def reader(request):
        gone.wait(5)
        try:
            seen.append(request.body.read())
        except n.RequestBodyError as failure:
            seen.append(f"{type(failure).__name__}: {failure}")
        handled.set()
        return n.Response.text(200, "late")

    with n.Server(handler=reader, port=0, **STREAM) as server:
        with socket.create_connection(host_port(server), timeout=5) as sock:
            sock.sendall(b"POST /up HTTP/1.1\r\nHost: h\r\n" + tail)
            sock.shutdown(socket.SHUT_WR)
            assert sock.recv(64) == b""
        gone.set()
        # Bounded, so that a handler never called fails the test instead of hanging it.
        assert handled.wait(10), "the handler was never called"
    assert seen == [f"RequestBodyDisconnectedError: {message}"]

