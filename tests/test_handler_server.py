"""A handler server end to end: real sockets against Server(handler=...)."""

import gc
import http.client
import os
import select
import socket
import subprocess
import sys
import threading
import time

import pytest
from clients import host_port, recv_until_closed

from tarnwick import _native as n

pytestmark = pytest.mark.usefixtures("no_descriptor_leaks")


def thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.fixture(scope="module", autouse=True)
def no_thread_leaks():
    gc.collect()
    before = thread_count()
    yield
    gc.collect()
    end = time.monotonic() + 15.0
    while thread_count() != before and time.monotonic() < end:
        time.sleep(0.05)
    assert thread_count() == before


def recv_exactly(sock, size):
    received = bytearray()
    while len(received) < size:
        chunk = sock.recv(size - len(received))
        if not chunk:
            break
        received += chunk
    return bytes(received)


def exchange(server, data, timeout=5):
    """Sends raw bytes and reads until the server closes the connection."""
    with socket.create_connection(host_port(server), timeout=timeout) as sock:
        sock.sendall(data)
        return recv_until_closed(sock)


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def serving(handler, **options):
    return n.Server(handler=handler, port=0, **options)


def fetch_body(server, path, results):
    """GETs `path` on a connection of its own; the body goes into results[path]."""
    conn = http.client.HTTPConnection(*host_port(server), timeout=15)
    try:
        conn.request("GET", path)
        results[path] = conn.getresponse().read()
    finally:
        conn.close()


# How long a handler in test_calls_that_block_all_run_at_once waits for the
# others: a guard against a hang, far past how long starting them takes.
TOGETHER_SAFETY_SECS = 2.0

# ---- request attributes ------------------------------------------------------

ATTRIBUTE_CASES = [
    (
        b"GET /a/b?x=1&y HTTP/1.1\r\nHost: example.test\r\nX-Two: 1\r\nx-two: 2\r\nX-Bin: \xe9\r\n"
        b"Connection: close\r\n\r\n",
        dict(method="GET", path="/a/b", query="x=1&y", http_version="HTTP/1.1", scheme="http",
             authority="example.test", raw_target_bytes=b"/a/b?x=1&y", query_bytes=b"x=1&y", effective_scheme="http",
             has_body=False, headers={"host": "example.test", "x-two": "1", "connection": "close"},
             header_items=[("Host", "example.test"), ("X-Two", "1"), ("x-two", "2"), ("Connection", "close")]),
    ),
    (
        b"DELETE /only-path HTTP/1.0\r\n\r\n",
        dict(method="DELETE", path="/only-path", query="", http_version="HTTP/1.0", scheme="http",
             authority=None, query_bytes=None, has_body=False, headers={}, header_items=[]),
    ),
    (
        b"PATCH /q? HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
        dict(method="PATCH", path="/q", query="", http_version="HTTP/1.1", scheme="http",
             has_body=False, headers={"host": "h", "connection": "close"},
             header_items=[("Host", "h"), ("Connection", "close")]),
    ),
]


@pytest.mark.parametrize("wire,expected", ATTRIBUTE_CASES)
def test_request_attributes(wire, expected):
    seen = {}

    def handler(request):
        for name in list(expected) + ["remote_addr", "local_addr", "effective_addr"]:
            seen[name] = getattr(request, name)
        return n.Response.text(200, "ok")

    with serving(handler) as server:
        with socket.create_connection(host_port(server), timeout=5) as sock:
            client = "{}:{}".format(*sock.getsockname())
            local = server.addr
            sock.sendall(wire)
            raw = b""
            while chunk := sock.recv(65536):
                raw += chunk
    assert split_response(raw)[0] == 200
    for name, value in expected.items():
        assert seen[name] == value, name
    assert seen["remote_addr"] == client
    assert seen["effective_addr"] == client
    assert seen["local_addr"] == local


# A request the handler keeps past its call keeps its head and its
# connection's facts: the requests after it on the connection take nothing over.
# The block of a call is used again for the next request: a request never
# sees anything of the one before it, whichever parts the next one lacks.
def test_a_request_never_sees_an_earlier_requests_values():
    seen = []

    def handler(request):
        seen.append(dict(method=request.method, path=request.path, query=request.query_bytes,
                         version=request.http_version, authority=request.authority, headers=request.headers,
                         items=request.header_items, has_body=request.has_body, tunnel=request.has_tunnel()))
        return n.Response.text(200, "ok")

    full = (b"POST /full?secret=1 HTTP/1.1\r\nHost: client-a.test\r\nX-Secret: a\r\nContent-Length: 3\r\n"
            b"Connection: close\r\n\r\nabc")
    with serving(handler, request_body_mode="buffer", max_request_body_bytes=64) as server:
        for _ in range(5):
            exchange(server, full)
            exchange(server, b"GET /bare HTTP/1.0\r\n\r\n")
    bare = dict(method="GET", path="/bare", query=None, version="HTTP/1.0", authority=None, headers={}, items=[],
                has_body=False, tunnel=False)
    assert seen[1::2] == [bare] * 5
    assert [s["authority"] for s in seen[0::2]] == ["client-a.test"] * 5


def test_a_request_kept_past_its_call_keeps_its_head():
    kept = []

    def handler(request):
        if request.path == "/keep":
            kept.append(request)
        return n.Response.text(200, "ok")

    with serving(handler, max_python_callbacks=1) as server:
        local = server.addr
        raw = exchange(server, b"GET /keep?x=1 HTTP/1.1\r\nHost: h\r\nX-Tag: kept\r\n\r\n"
                       + b"".join(b"GET /n%d?y HTTP/1.1\r\nHost: other\r\nX-Tag: %d\r\n\r\n" % (i, i) for i in range(4))
                       + b"GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    assert raw.count(b"HTTP/1.1 200 OK") == 6
    (request,) = kept
    assert (request.method, request.path, request.query, request.authority, request.header_items,
            request.local_addr) == ("GET", "/keep", "x=1", "h", [("Host", "h"), ("X-Tag", "kept")], local)


# ---- request bodies ------------------------------------------------------------

def read_all(request):
    return request.body.read()


def read_chunks(request):
    body = request.body
    out = b""
    while (chunk := body.read_chunk()) is not None:
        out += chunk
    assert body.read_chunk() is None
    return out


def iterate(request):
    return b"".join(request.body.iter_chunks(chunk_size=3))


def read_with_trailers(request):
    body = request.body
    data = read_chunks(request)
    return data + b"|" + repr(body.trailers()).encode()


def has_body(request):
    return repr(request.has_body).encode()


CHUNKED = b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
# Longer than one slice of a buffered body, and every slice different.
LONG = (bytes(range(256)) * 80)[:20000]
BODY_CASES = [
    # mode, limit, request head tail and body, what the handler does, status, body answered
    ("reject", 0, b"Content-Length: 5\r\n\r\nhello", read_all, 413, None),
    ("buffer", 64, b"Content-Length: 5\r\n\r\nhello", read_all, 200, b"hello"),
    ("buffer", 64, CHUNKED, read_chunks, 200, b"hello world"),
    ("buffer", 1 << 16, b"Content-Length: 20000\r\n\r\n" + LONG, read_all, 200, LONG),
    ("stream", 64, b"Content-Length: 5\r\n\r\nhello", read_chunks, 200, b"hello"),
    ("stream", 64, CHUNKED, iterate, 200, b"hello world"),
    ("stream", 64, b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 42\r\n\r\n", read_with_trailers,
     200, b"abc|[('X-Sum', '42')]"),
    ("stream", 64, b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", read_with_trailers, 200, b"abc|None"),
    ("buffer", 10, b"Content-Length: 20\r\n\r\n" + b"x" * 20, read_all, 413, None),
    ("stream", 10, b"Transfer-Encoding: chunked\r\n\r\n14\r\n" + b"x" * 20 + b"\r\n0\r\n\r\n", read_all, 413,
     b"RequestBodyTooLargeError"),
    ("buffer", 64, b"Content-Length: 0\r\n\r\n", has_body, 200, b"False"),
]


@pytest.mark.parametrize("mode,limit,tail,action,status,answer", BODY_CASES)
def test_request_body_modes(mode, limit, tail, action, status, answer):
    def handler(request):
        try:
            return n.Response.bytes(200, action(request))
        except n.RequestBodyError as error:
            return n.Response.text(413, type(error).__name__)

    with serving(handler, request_body_mode=mode, max_request_body_bytes=limit) as server:
        raw = exchange(server, b"POST /up HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + tail)
    got_status, headers, body = split_response(raw)
    assert got_status == status
    if answer is not None:
        assert body == answer


# ---- responses on the wire -------------------------------------------------------

LARGE_BODY = bytes(range(256)) * 256  # different in every byte position of a 256-byte cycle, 64 KiB
HUGE_BODY = LARGE_BODY * 4  # 256 KiB: beyond the sizes that are copied

RESPONSE_CASES = [
    # response factory, request line and extra fields, status, expected header subset, exact body on the wire
    (lambda: n.Response.bytes(200, b"\x00\xffraw", {"x-kind": "bytes"}), "GET", 200,
     {"content-length": "5", "x-kind": "bytes"}, b"\x00\xffraw"),
    (lambda: n.Response.text(201, "h\u00e9"), "GET", 201,
     {"content-length": "3", "content-type": "text/plain; charset=utf-8"}, "h\u00e9".encode()),
    (lambda: n.Response.empty(204), "GET", 204, {}, b""),
    (lambda: n.Response.stream(200, iter([b"ab", b"", b"cde"])), "GET", 200,
     {"transfer-encoding": "chunked"}, b"2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"),
    (lambda: n.Response.stream(200, [b"ab", b"cd"], content_length=4), "GET", 200,
     {"content-length": "4"}, b"abcd"),
    # A stream that breaks its declared length ends the connection without padding or extra bytes.
    (lambda: n.Response.stream(200, [b"abcd"], content_length=10), "GET", 200, {"content-length": "10"}, b"abcd"),
    (lambda: n.Response.stream(200, [b"abcdefghijkl"], content_length=10), "GET", 200, {"content-length": "10"}, b""),
    (lambda: n.Response.stream_with_trailers(200, [b"abc"], trailers=[("x-check", "ok")]), "GET\r\nTE: trailers", 200,
     {"transfer-encoding": "chunked", "trailer": "x-check"}, b"3\r\nabc\r\n0\r\nx-check: ok\r\n\r\n"),
    # A client that did not ask for trailers gets the body without them.
    (lambda: n.Response.stream_with_trailers(200, [b"abc"], trailers=[("x-check", "ok")]), "GET", 200,
     {"transfer-encoding": "chunked"}, b"3\r\nabc\r\n0\r\n\r\n"),
    (lambda: n.Response.text(200, "hidden"), "HEAD", 200, {"content-length": "6"}, b""),
    # Bytes up to 128 KiB are sent from a copy, larger ones from the object itself, other byte forms from a copy;
    # all whole.
    (lambda: n.Response.bytes(200, LARGE_BODY), "GET", 200, {"content-length": str(len(LARGE_BODY))}, LARGE_BODY),
    (lambda: n.Response.bytes(200, HUGE_BODY), "GET", 200, {"content-length": str(len(HUGE_BODY))}, HUGE_BODY),
    (lambda: n.Response.bytes(200, bytearray(LARGE_BODY)), "GET", 200, {"content-length": str(len(LARGE_BODY))},
     LARGE_BODY),
    (lambda: n.Response.bytes(200, LARGE_BODY), "HEAD", 200, {"content-length": str(len(LARGE_BODY))}, b""),
    (lambda: n.Response.stream(200, iter([b"ab"])), "HEAD", 200, {}, b""),
]


@pytest.mark.parametrize("make,method,status,headers,body", RESPONSE_CASES)
def test_responses_on_the_wire(make, method, status, headers, body):
    with serving(lambda request: make()) as server:
        method, _, fields = method.partition("\r\n")
        head = f"{method} / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + (fields + "\r\n" if fields else "")
        raw = exchange(server, head.encode() + b"\r\n")
    got_status, got_headers, got_body = split_response(raw)
    assert got_status == status
    for name, value in headers.items():
        assert got_headers.get(name) == value, name
    if status == 204:
        assert "content-length" not in got_headers and "transfer-encoding" not in got_headers
    assert got_body == body


def test_a_shared_response_body_is_released_once_sent():
    data = HUGE_BODY
    baseline = sys.getrefcount(data)
    with serving(lambda request: n.Response.bytes(200, data)) as server:
        for _ in range(3):
            _, _, body = split_response(exchange(server, b"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"))
            assert body == data
        # The server's threads hand the reference back to the next thread
        # that holds the interpreter lock; any call into the module is one.
        end = time.monotonic() + 10.0
        while sys.getrefcount(data) != baseline and time.monotonic() < end:
            n.Response.empty(204)
            time.sleep(0.01)
        assert sys.getrefcount(data) == baseline


def read_whole(sock, size):
    while size > 0 and (chunk := sock.recv(65536)):
        size -= len(chunk)


def read_some_then_close(sock, size):
    recv_exactly(sock, 100)
    sock.close()


def read_some_then_stall(sock, size):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    recv_exactly(sock, 100)  # and no more: the write time-out cuts the connection


# Larger than what the kernel's buffers take in, so that a client that stops
# reading stalls the write (the pages are never written: it costs no memory).
STALLING_BODY_BYTES = 32 << 20


@pytest.mark.parametrize("client", [read_whole, read_some_then_close, read_some_then_stall])
def test_a_shared_response_body_is_released_while_the_server_idles(client):
    """No thread of the server may take the interpreter lock after the body is
    let go (no request comes, and the test calls nothing of the module): the
    body is released all the same, however its connection ended."""
    data = bytes(STALLING_BODY_BYTES)
    baseline = sys.getrefcount(data)
    with serving(lambda request: n.Response.bytes(200, data), response_write_timeout_secs=1) as server:
        sock = socket.create_connection(host_port(server), timeout=15)
        try:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
            client(sock, STALLING_BODY_BYTES)
            end = time.monotonic() + 15.0
            while sys.getrefcount(data) != baseline and time.monotonic() < end:
                time.sleep(0.01)
            assert sys.getrefcount(data) == baseline
        finally:
            sock.close()


# ---- handler failures --------------------------------------------------------------

def raising(request):
    raise KeyError("boom")


def wrong_type(request):
    return 42


def too_slow(request):
    time.sleep(1.5)
    return n.Response.text(200, "late")


@pytest.mark.parametrize("handler,status", [(raising, 500), (wrong_type, 500), (too_slow, 504)])
def test_handler_failures(handler, status):
    with serving(handler, handler_timeout_secs=1) as server:
        conn = http.client.HTTPConnection(*host_port(server), timeout=5)
        try:
            conn.request("GET", "/")
            response = conn.getresponse()
            response.read()
            assert response.status == status
        finally:
            conn.close()


# ---- interim responses, keep-alive ------------------------------------------------------

# An HTTP/1.0 client never sees a 1xx response: the send reports it suppressed.
@pytest.mark.parametrize("version,outcome,interim", [
    (b"HTTP/1.1", "sent", b"HTTP/1.1 103 Early Hints\r\nlink: </s.css>; rel=preload\r\n\r\n"),
    (b"HTTP/1.0", "suppressed", b""),
])
def test_interim_response_precedes_the_final_one(version, outcome, interim):
    outcomes = []

    def handler(request):
        outcomes.append(request.send_interim(103, [("link", "</s.css>; rel=preload")]))
        return n.Response.text(200, "done")

    with serving(handler) as server:
        raw = exchange(server, b"GET / " + version + b"\r\nHost: h\r\nConnection: close\r\n\r\n")
    assert raw.startswith(interim)
    status, _, body = split_response(raw[len(interim):])
    assert (status, body, outcomes) == (200, b"done", [outcome])


EARLY_HINTS = [(103, [("link", "</s.css>; rel=preload")]), (102, None)]
EARLY_WIRE = b"HTTP/1.1 103 Early Hints\r\nlink: </s.css>; rel=preload\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"


# The interim responses are on the wire, in order, while the handler still runs: the
# handler holds its answer until the test has read them (its wait only guards against a
# hang and reports whether it was released). An HTTP/1.0 client never sees them.
@pytest.mark.parametrize("version,outcome,early", [(b"HTTP/1.1", "sent", EARLY_WIRE), (b"HTTP/1.0", "suppressed", b"")])
def test_interim_responses_are_written_while_the_handler_runs(version, outcome, early):
    sent, release, seen = threading.Event(), threading.Event(), []

    def handler(request):
        seen.extend(request.send_interim(status, fields) for status, fields in EARLY_HINTS)
        sent.set()
        seen.append(release.wait(5))
        return n.Response.text(200, "done")

    with serving(handler) as server:
        with socket.create_connection(host_port(server), timeout=20) as sock:
            sock.sendall(b"GET / " + version + b"\r\nHost: h\r\nConnection: close\r\n\r\n")
            assert sent.wait(20)
            assert recv_exactly(sock, len(early)) == early
            release.set()
            rest = recv_until_closed(sock)
    status, _, body = split_response(rest)
    assert (status, body, seen) == (200, b"done", [outcome, outcome, True])


def continue_then_read(request):
    return request.send_interim(100), request.body.read()


def read_then_continue(request):
    body = request.body.read()
    try:
        return request.send_interim(100), body
    except ValueError as refused:
        return str(refused), body


# The engine's own "100 Continue" (sent when the body is first read) and a handler's 100
# never both reach the client: the first of them is the request's only 100.
@pytest.mark.parametrize("mode,steps,outcome", [
    ("stream", continue_then_read, "sent"),
    ("stream", read_then_continue, "duplicate 100 Continue suppressed"),
    ("buffer", read_then_continue, "duplicate 100 Continue suppressed"),
])
def test_one_100_continue_per_request(mode, steps, outcome):
    outcomes = []

    def handler(request):
        result, body = steps(request)
        outcomes.append(result)
        return n.Response.bytes(200, body)

    go_ahead = b"HTTP/1.1 100 Continue\r\n\r\n"
    with serving(handler, request_body_mode=mode, max_request_body_bytes=100) as server:
        with socket.create_connection(host_port(server), timeout=20) as sock:
            sock.sendall(b"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
                         b"Connection: close\r\n\r\n")
            assert recv_exactly(sock, len(go_ahead)) == go_ahead
            sock.sendall(b"hello")
            rest = recv_until_closed(sock)
    status, _, body = split_response(rest)
    assert (status, body, outcomes) == (200, b"hello", [outcome])


def test_keep_alive_serves_two_requests_on_one_connection():
    peers = []

    def handler(request):
        peers.append(request.remote_addr)
        return n.Response.text(200, request.path)

    with serving(handler) as server:
        conn = http.client.HTTPConnection(*host_port(server), timeout=5)
        try:
            for path in ("/one", "/two"):
                conn.request("GET", path)
                response = conn.getresponse()
                assert (response.status, response.read()) == (200, path.encode())
        finally:
            conn.close()
    assert len(peers) == 2 and peers[0] == peers[1]


def test_pipelined_requests_with_bodies_are_answered_in_order():
    def handler(request):
        return n.Response.bytes(200, request.path.encode() + b"=" + (request.body.read() if request.has_body else b"-"))

    with serving(handler, request_body_mode="buffer", max_request_body_bytes=100) as server:
        raw = exchange(server, b"POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                               b"POST /2 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"
                               b"GET /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    bodies = [part.partition(b"\r\n\r\n")[2] for part in raw.split(b"HTTP/1.1 200 OK\r\n")[1:]]
    assert bodies == [b"/1=abc", b"/2=xy", b"/3=-"]


# A request that times out while it waits for the only permit is never
# called, not even once the permit is free again; the next request is.
def test_request_waiting_for_a_callback_permit_times_out_uncalled():
    called = []
    answers = {}
    release = threading.Event()

    def handler(request):
        called.append(request.path)
        if request.path == "/a":
            release.wait(10)
        return n.Response.text(200, "late" if request.path == "/a" else "ok")

    def fetch(path):
        answers[path] = split_response(exchange(server, b"GET " + path + b" HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"))[0]

    with serving(handler, max_python_callbacks=1, handler_timeout_secs=1) as server:
        first = threading.Thread(target=fetch, args=(b"/a",))
        first.start()
        while not called:
            time.sleep(0.01)
        fetch(b"/b")
        release.set()
        first.join()
        fetch(b"/c")
    assert (answers, called) == ({b"/a": 504, b"/b": 504, b"/c": 200}, ["/a", "/c"])


# ---- tunnels ---------------------------------------------------------------------------------

UPGRADE = b"GET /echo HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\n"
CONNECT = b"CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"


# The handshake answer wins even over a handler that raises after accepting.
@pytest.mark.parametrize("opening,status,upgrade,raise_after_accept", [
    (UPGRADE, 101, "echo", False),
    (UPGRADE, 101, "echo", True),
    (CONNECT, 200, None, False),
])
def test_tunnel_echoes_bytes(opening, status, upgrade, raise_after_accept):
    echoers = []

    def echo(tunnel):
        while (data := tunnel.recv()) is not None:
            tunnel.send(data.upper())
        tunnel.close()

    def handler(request):
        if not request.has_tunnel():
            return n.Response.text(400, "no tunnel")
        handshake, tunnel = request.take_tunnel().accept([("x-echo", "1")])
        worker = threading.Thread(target=echo, args=(tunnel,))
        worker.start()
        echoers.append(worker)
        if raise_after_accept:
            raise RuntimeError("after accept")
        return handshake

    with serving(handler) as server:
        with socket.create_connection(host_port(server), timeout=5) as sock:
            sock.sendall(opening)
            head = b""
            while b"\r\n\r\n" not in head:
                head += sock.recv(1)
            got_status, headers, _ = split_response(head)
            assert (got_status, headers.get("upgrade"), headers.get("x-echo")) == (status, upgrade, "1")
            for message in (b"ping", b"second", b"z" * 100000):
                sock.sendall(message)
                got = b""
                while len(got) < len(message):
                    got += sock.recv(65536)
                assert got == message.upper()
            sock.shutdown(socket.SHUT_WR)
            assert sock.recv(64) == b""
        for worker in echoers:
            worker.join(5)
            assert not worker.is_alive()


# ---- handler threads -------------------------------------------------------------


# Calls that hold the interpreter lock for a while (as Python code does) make
# the queue's threads wait for the lock, take calls over and leave the queue
# to one another: every call of a burst on many connections is still
# answered, once and with its own answer.
def test_a_burst_with_calls_holding_the_interpreter_lock_is_answered_in_full():
    def handler(request):
        if request.path.endswith("0"):
            end = time.monotonic() + 0.003
            while time.monotonic() < end:
                pass
        return n.Response.text(200, request.path)

    connections, requests = 32, 20
    results = {}
    with serving(handler) as server:
        def client(c):
            conn = http.client.HTTPConnection(*host_port(server), timeout=15)
            try:
                for i in range(requests):
                    conn.request("GET", f"/{c}/{i}")
                    results[f"/{c}/{i}"] = conn.getresponse().read()
            finally:
                conn.close()

        clients = [threading.Thread(target=client, args=(c,)) for c in range(connections)]
        for t in clients:
            t.start()
        for t in clients:
            t.join(30)
    assert results == {f"/{c}/{i}": f"/{c}/{i}".encode() for c in range(connections) for i in range(requests)}


def test_handler_threads_keep_their_python_thread_state():
    # Thread-local values live in the Python thread state: a blocking thread
    # that keeps its state for its life sees what its earlier calls stored,
    # where a state made per call starts empty every time.
    local = threading.local()

    def handler(request):
        local.calls = getattr(local, "calls", 0) + 1
        return n.Response.text(200, str(local.calls))

    with serving(handler) as server:
        conn = http.client.HTTPConnection(*host_port(server), timeout=5)
        counts = []
        for _ in range(20):
            conn.request("GET", "/")
            counts.append(int(conn.getresponse().read()))
        conn.close()
    assert max(counts) > 1


# With `busy`, many connections have quick calls queued all along, so the
# call that blocks comes after a stretch in which calls kept waiting and kept
# ending at once, and the quick calls still queued wait behind it too.
@pytest.mark.parametrize("busy", [False, True], ids=["quiet", "busy"])
def test_a_blocked_handler_call_does_not_hold_up_the_next(busy):
    # The first call waits (without the interpreter lock) until the second has
    # run: the second must get a thread of its own, not wait behind the first.
    first_started, second_ran = threading.Event(), threading.Event()
    connections, pipelined = (32, 200) if busy else (0, 0)

    def handler(request):
        if request.path == "/quick":
            return n.Response.text(200, "quick")
        if request.path == "/first":
            first_started.set()
            return n.Response.text(200, "first" if second_ran.wait(10) else "alone")
        second_ran.set()
        return n.Response.text(200, "second")

    results = {}
    with serving(handler, handler_timeout_secs=30) as server:
        load = [socket.create_connection(host_port(server)) for _ in range(connections)]
        for sock in load:
            sock.sendall(b"GET /quick HTTP/1.1\r\nHost: t\r\n\r\n" * pipelined)
        time.sleep(0.02 if busy else 0)
        first = threading.Thread(target=fetch_body, args=(server, "/first", results))
        first.start()
        assert first_started.wait(10)
        fetch_body(server, "/second", results)
        first.join(15)
        answered = []
        for sock in load:
            sock.settimeout(15)
            received = bytearray()
            while received.count(b"quick") < pipelined and (chunk := sock.recv(65536)):
                received += chunk
            answered.append(received.count(b"quick"))
            sock.close()
    assert results == {"/first": b"first", "/second": b"second"}
    assert answered == [pipelined] * connections


def thread_switches():
    """Context switches so far of each thread of this process but the calling one."""
    me = threading.get_native_id()
    counts = {}
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == me:
            continue
        try:
            with open(f"/proc/self/task/{tid}/status") as status:
                counts[tid] = sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return counts


# No more calls run at once than there are callback permits, even while the
# calls that hold them block: the next call runs once a permit comes back,
# and waits for it at no cost: the server's threads sleep until then rather
# than look for a permit again and again.
def test_blocked_calls_hold_their_callback_permits():
    lock = threading.Lock()
    running, most, called = [0], [0], []
    release = threading.Event()

    def handler(request):
        with lock:
            called.append(request.path)
            running[0] += 1
            most[0] = max(most[0], running[0])
        release.wait(10)
        with lock:
            running[0] -= 1
        return n.Response.text(200, request.path)

    results = {}
    with serving(handler, max_python_callbacks=2, handler_timeout_secs=30) as server:
        fetches = [threading.Thread(target=fetch_body, args=(server, f"/{i}", results)) for i in range(3)]
        for f in fetches:
            f.start()
        while len(called) < 2:
            time.sleep(0.01)
        time.sleep(0.05)  # the third call is queued by now
        before = thread_switches()
        time.sleep(0.2)  # long enough for a thread to take the third call, were it let
        after = thread_switches()
        waiting_while_blocked = 3 - len(called)
        release.set()
        for f in fetches:
            f.join(15)
    assert (waiting_while_blocked, most[0], results) == (1, 2, {f"/{i}": f"/{i}".encode() for i in range(3)})
    # A thread that looked for a permit every few hundred microseconds would
    # switch hundreds of times meanwhile; a handful is the server's own upkeep.
    assert sum(after[t] - before[t] for t in after if t in before) < 30


# Requests within max_in_flight_requests are served, those running and those
# waiting for a callback permit alike; one past it gets 503 at once, uncalled.
@pytest.mark.parametrize("callbacks", [8, 2], ids=["all running", "some waiting"])
def test_requests_past_the_in_flight_limit_get_503(callbacks):
    limit, extra = 4, 2
    called = []
    release = threading.Event()

    def handler(request):
        called.append(request.path)
        release.wait(10)
        return n.Response.text(200, request.path)

    request = b"GET /%d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
    with serving(handler, max_in_flight_requests=limit, max_python_callbacks=callbacks) as server:
        held = [socket.create_connection(host_port(server), timeout=15) for _ in range(limit)]
        try:
            for i, sock in enumerate(held):
                sock.sendall(request % i)
            while len(called) < min(limit, callbacks):
                time.sleep(0.01)
            time.sleep(0.3)  # the requests without a callback permit are queued by now
            refused = [split_response(exchange(server, request % (limit + i)))[0] for i in range(extra)]
            release.set()
            answered = [split_response(recv_until_closed(sock))[:3:2] for sock in held]
        finally:
            release.set()
            for sock in held:
                sock.close()
    assert refused == [503] * extra
    assert answered == [(200, b"/%d" % i) for i in range(limit)]
    assert sorted(called) == [f"/{i}" for i in range(limit)]


# A child server whose handler for /busy keeps the interpreter lock for
# argv[1] seconds, never letting it go (a busy loop under a switch interval
# longer than the loop): the calls behind it wait, one of them on a thread
# that waits for the lock. The switch interval is process-wide, hence a
# process of its own.
LOCK_HOLDER = """
import sys, time
from tarnwick import _native as n

sys.setswitchinterval(30)

def handler(request):
    if request.path == "/busy":
        print("busy", flush=True)
        end = time.monotonic() + float(sys.argv[1])
        while time.monotonic() < end:
            pass
    return n.Response.text(200, request.path)

with n.Server(handler=handler, port=0, handler_timeout_secs=60) as server:
    print(server.addr, flush=True)
    sys.stdin.read()
"""


def voluntary_switches(pid):
    """Voluntary context switches so far of the threads of process `pid`."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                total += sum(int(line.split()[1]) for line in status if line.startswith("voluntary_ctxt_switches"))
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return total


# While a handler keeps the interpreter lock and a thread waits for it with
# more calls queued, no call is taken over (a new thread would only wait for
# the same lock) and the server waits for the lock at no cost: its threads
# sleep rather than look again every few hundred microseconds.
def test_calls_queued_behind_a_held_interpreter_lock_wait_without_waking(package_env):
    child = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, "2"], env=package_env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    socks = []
    try:
        host, port = child.stdout.readline().strip().rsplit(":", 1)

        def send(path):
            sock = socket.create_connection((host, int(port)), timeout=30)
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
            socks.append(sock)

        send("/busy")
        assert child.stdout.readline() == "busy\n"
        send("/0")
        time.sleep(0.05)  # taken over by now: its thread waits for the lock
        for i in range(1, 4):
            send(f"/{i}")
        time.sleep(0.05)  # queued by now
        before = voluntary_switches(child.pid)
        time.sleep(0.3)
        after = voluntary_switches(child.pid)
        # Still in the busy call: it has not answered yet.
        held_throughout = not select.select([socks[0]], [], [], 0)[0]
        answers = [split_response(recv_until_closed(sock))[2] for sock in socks]
    finally:
        for sock in socks:
            sock.close()
        child.stdin.close()
        child.wait(60)
        child.stdout.close()
    assert (held_throughout, answers) == (True, [b"/busy", b"/0", b"/1", b"/2", b"/3"])
    # A runner that looked again every 200 us would switch over a thousand
    # times meanwhile; a handful is the server's own upkeep.
    assert after - before < 30


# Calls that block, with a permit free for each, run at the same time: each
# handler waits until all of them have started, so every call must have a
# thread of its own while the others block.
@pytest.mark.parametrize("calls", [8, 32])
def test_calls_that_block_all_run_at_once(calls):
    together = threading.Barrier(calls)

    def handler(request):
        try:
            together.wait(TOGETHER_SAFETY_SECS)
        except threading.BrokenBarrierError:
            return n.Response.text(200, "apart")
        return n.Response.text(200, "together")

    with serving(handler, max_python_callbacks=calls, handler_timeout_secs=30) as server:
        socks = [socket.create_connection(host_port(server), timeout=15) for _ in range(calls)]
        for sock in socks:  # the requests arrive together
            sock.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        answers = []
        for sock in socks:
            answers.append(split_response(recv_until_closed(sock))[2])
            sock.close()
    assert answers == [b"together"] * calls


# Calls queued from both runtime threads at once, in bursts with pauses in
# between (so the threads that take calls go off watch and come back), are
# each run once and answered, under either callback limit: a call queued
# while the last taker leaves is still taken.
@pytest.mark.parametrize("permits", [1, 4])
def test_bursts_of_calls_are_each_run_once(permits):
    lock = threading.Lock()
    called = []

    def handler(request):
        with lock:
            called.append(request.path)
        return n.Response.text(200, request.path)

    def client(k, answers):
        conn = http.client.HTTPConnection(*host_port(server), timeout=15)
        try:
            for i in range(40):
                conn.request("GET", f"/{k}/{i}")
                answers.append(conn.getresponse().read().decode())
                if i % 8 == 7:
                    time.sleep(0.002 * (k % 3))
        finally:
            conn.close()

    answers = {k: [] for k in range(12)}
    with serving(handler, max_python_callbacks=permits) as server:
        clients = [threading.Thread(target=client, args=(k, answers[k])) for k in answers]
        for c in clients:
            c.start()
        for c in clients:
            c.join(30)
    expected = {k: [f"/{k}/{i}" for i in range(40)] for k in answers}
    assert (answers, sorted(called)) == (expected, sorted(p for paths in expected.values() for p in paths))


# A buffered request's handler learns of a server stop through its request.
def test_buffered_request_is_cancelled_on_stop():
    seen = []
    entered = threading.Event()

    def handler(request):
        entered.set()
        seen.append((request.body.read(), request.wait_disconnected(10), request.cancellation_reason()))
        return n.Response.text(200, "stopped")

    with serving(handler, request_body_mode="buffer", max_request_body_bytes=10) as server:
        with socket.create_connection(host_port(server), timeout=5) as sock:
            sock.sendall(b"POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi")
            assert entered.wait(5)
            server.stop()
            status = split_response(read_head(sock))[0]
    assert (status, seen) == (200, [(b"hi", True, "server_shutdown")])


# ---- deferred request bodies -------------------------------------------------------------

def read_to_end(body, release):
    body.read()
    release.wait(10)  # still referenced


def fail_over_the_limit(body, release):
    with pytest.raises(n.RequestBodyTooLargeError):
        body.read()
    release.wait(10)  # failed, and still referenced


def stop_pulling(body, release):
    body.read_chunk()
    release.wait(10)


def drop_unread(body, release):
    body.read_chunk()


# The handler answers first and hands its body to a thread that keeps it; the
# client then sends the rest of the body and the next request in one segment.
# Only a body read to its end lets the connection serve the next request; the
# bytes of any other body are never taken for a request.
@pytest.mark.parametrize("reader,limit,answers", [
    (read_to_end, 64, [b"early", b"/next"]),
    (fail_over_the_limit, 8, [b"early"]),
    (stop_pulling, 64, [b"early"]),
    (drop_unread, 64, [b"early"]),
])
def test_pipelined_request_after_a_deferred_body(reader, limit, answers):
    release = threading.Event()
    readers = []

    def handler(request):
        if request.path == "/next":
            return n.Response.text(200, "/next")
        worker = threading.Thread(target=reader, args=(request.body, release))
        worker.start()
        readers.append(worker)
        return n.Response.text(200, "early")

    with serving(handler, request_body_mode="stream", max_request_body_bytes=limit, body_timeout_secs=1) as server:
        with socket.create_connection(host_port(server), timeout=5) as sock:
            sock.sendall(b"POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
            raw = b""
            while not raw.endswith(b"early"):
                raw += sock.recv(65536)
            sock.sendall(b"6\r\n world\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            while chunk := sock.recv(65536):
                raw += chunk
        release.set()
        for worker in readers:
            worker.join(5)
    bodies = [part.partition(b"\r\n\r\n")[2] for part in raw.split(b"HTTP/1.1 ")[1:]]
    assert bodies == answers


# A handler that outlives its time-out while it reads the body: the 504 closes
# the connection at once and the blocked read ends with a cancellation.
def test_handler_timeout_closes_and_cancels_the_body_read():
    outcome = []
    done = threading.Event()

    def handler(request):
        try:
            request.body.read()
            outcome.append("read")
        except n.RequestBodyError as error:
            outcome.append(type(error).__name__)
        done.set()
        return n.Response.text(200, "late")

    with serving(handler, request_body_mode="stream", max_request_body_bytes=100, handler_timeout_secs=1,
                 body_timeout_secs=30) as server:
        with socket.create_connection(host_port(server), timeout=5) as sock:
            sock.sendall(b"POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab")
            raw = b""
            while chunk := sock.recv(65536):
                raw += chunk
        assert done.wait(5)
    status, headers, _ = split_response(raw)
    assert (status, headers.get("connection"), outcome) == (504, "close", ["RequestBodyCancelledError"])


# ---- tunnels that end from the server's side ------------------------------------------------

def read_head(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    return head


def tunnel_worker_handler(work, workers):
    """A handler that accepts the tunnel and hands it to `work` on a thread of its own."""
    def handler(request):
        handshake, tunnel = request.take_tunnel().accept()
        worker = threading.Thread(target=work, args=(tunnel,))
        worker.start()
        workers.append(worker)
        return handshake
    return handler


def send_twenty(tunnel):
    for _ in range(20):
        tunnel.send(b"x")


def send_while_closed_elsewhere(tunnel):
    closer = threading.Timer(0.1, tunnel.close)
    closer.start()
    try:
        send_twenty(tunnel)
    finally:
        closer.join()


# The handler uses its tunnel before it returns, so the relay has not started:
# a time-out (the client is answered and gone) or a close from another thread
# ends the wait.
@pytest.mark.parametrize("use,status,outcome", [
    (send_twenty, 504, "ConnectionError: tunnel closed during send"),
    (lambda tunnel: tunnel.recv(), 504, "None"),
    (send_while_closed_elsewhere, 101, "ConnectionError: tunnel closed during send"),
])
def test_tunnel_waits_end_without_a_relay(use, status, outcome):
    seen = []
    finished = threading.Event()

    def handler(request):
        handshake, tunnel = request.take_tunnel().accept()
        try:
            seen.append(repr(use(tunnel)))
        except ConnectionError as error:
            seen.append(f"ConnectionError: {error}")
        finished.set()
        return handshake

    with serving(handler, handler_timeout_secs=1) as server:
        with socket.create_connection(host_port(server), timeout=5) as sock:
            sock.sendall(UPGRADE)
            got = split_response(read_head(sock))[0]
        assert finished.wait(10)
    assert (got, seen) == (status, [outcome])


# Neither side reads: the relay waits to write to the client and to hand
# inbound bytes to Python, a Python thread waits in send. Stopping the server
# ends all of it.
@pytest.mark.parametrize("end", ["stop", "force_shutdown"])
def test_tunnel_relay_under_back_pressure_ends_with_the_server(end):
    sent = []
    outcome = []
    workers = []

    def pump(tunnel):
        try:
            while True:
                tunnel.send(b"y" * 65536)
                sent.append(1)
        except ConnectionError as error:
            outcome.append(str(error))

    with serving(tunnel_worker_handler(pump, workers), graceful_shutdown_timeout_secs=1) as server:
        with socket.create_connection(host_port(server), timeout=5) as sock:
            sock.sendall(CONNECT)
            assert split_response(read_head(sock))[0] == 200
            sock.settimeout(0.2)
            try:
                while True:
                    sock.send(b"z" * 65536)
            except TimeoutError:
                pass
            count = -1
            while count != len(sent):  # until the sending thread is held back
                count = len(sent)
                time.sleep(0.2)
            if end == "stop":
                server.stop()
            else:
                server.force_shutdown(1.0)
            for worker in workers:
                worker.join(10)
                assert not worker.is_alive()
    assert outcome in (["tunnel closed during send"], ["tunnel is closed"])


def test_tunnel_limit_refuses_with_503():
    tunnels = []

    def handler(request):
        handshake, tunnel = request.take_tunnel().accept()
        tunnels.append(tunnel)  # held open
        return handshake

    socks = []
    with serving(handler, max_connections=100) as server:
        try:
            statuses = []
            for _ in range(65):
                sock = socket.create_connection(host_port(server), timeout=5)
                socks.append(sock)
                sock.sendall(CONNECT)
                statuses.append(split_response(read_head(sock))[0])
            assert statuses == [200] * 64 + [503]
        finally:
            for tunnel in tunnels:
                tunnel.close()
            for sock in socks:
                sock.close()


def test_a_streamed_response_iterates_on_one_python_thread_state():
    # The producer thread keeps its Python thread state while it iterates: a
    # thread-local value stored at the first step is there at the later ones,
    # where a state made per step would start empty every time.
    def chunks():
        local = threading.local()
        local.mark = "kept"
        for _ in range(3):
            yield getattr(local, "mark", "lost").encode() + b";"

    with serving(lambda request: n.Response.stream(200, chunks())) as server:
        conn = http.client.HTTPConnection(*host_port(server), timeout=5)
        conn.request("GET", "/")
        body = conn.getresponse().read()
        conn.close()
    assert body == b"kept;kept;kept;"
