import gc
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest
from clients import get, host_port

from tarnwick import _native as n

ROOT_REQUIRED = "static root is required when no handler is given (handler-only servers may omit root)"


def thread_count():
    return len(os.listdir("/proc/self/task"))


def settle(predicate, limit=10.0):
    """Polls until predicate() holds or the limit passes; returns its last value."""
    end = time.monotonic() + limit
    while not predicate() and time.monotonic() < end:
        time.sleep(0.02)
    return predicate()


@pytest.fixture(scope="module", autouse=True)
def no_thread_or_descriptor_leaks():
    gc.collect()
    threads, fds = thread_count(), len(os.listdir("/proc/self/fd"))
    yield
    gc.collect()
    # Every server's threads, file reads included, end with its runtime.
    assert settle(lambda: thread_count() == threads, limit=2.0), (thread_count(), threads)
    assert len(os.listdir("/proc/self/fd")) == fds


@pytest.fixture
def root(tmp_path):
    (tmp_path / "hello.txt").write_bytes(b"hello world")
    return tmp_path


def fetch(server, path="/hello.txt", timeout=5):
    return get(http.client.HTTPConnection(*host_port(server), timeout=timeout), path)


def run_child(script, *args):
    """Runs script in a new interpreter that imports the same module build."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=60, env=env)


def refused(addr):
    host, port = addr.rsplit(":", 1)
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex((host, int(port))) != 0


# ---- construction -----------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(root="."),
        dict(handler=lambda r: None),
        dict(handler=lambda r: None, root="/no/such/dir"),
        dict(root=".", bind="0.0.0.0", public=True),
        dict(root=".", bind="::", public=True),
        dict(root=".", bind="localhost", port=0),
        dict(root=".", connection_total_timeout_secs=0, header_timeout_secs=1000),
        dict(root=".", connection_total_timeout_secs=5, header_timeout_secs=5),
        dict(root=".", max_requests_per_connection=None),
        dict(root=".", request_body_mode="stream", max_request_body_bytes=1),
        dict(
            root=".",
            bind="::1",
            port=65535,
            policy=n.StaticPolicyWrapper(directory_listing=True),
            max_connections=2**61 - 1,
            max_file_streams=1,
            max_python_callbacks=2**61 - 1,
            header_timeout_secs=1,
            connection_total_timeout_secs=1,
            handler_timeout_secs=99,
            graceful_shutdown_timeout_secs=1,
            request_body_mode="buffer",
            max_request_body_bytes=2**30,
            body_timeout_secs=99,
            default_content_type="text/plain",
            extra_response_headers=(("x-a", "1"), ("x-b", "2")),
            max_in_flight_requests=1,
            max_buf_size=8192,
            max_headers=1,
            max_header_bytes=1024,
            max_request_target_bytes=65536,
            keep_alive_idle_timeout_secs=1,
            max_requests_per_connection=1,
            response_write_timeout_secs=1,
            server_header="demo/1",
            date_policy="suppress",
            stripped_response_headers=("x-powered-by",),
            error_policy="empty",
            trusted_proxies=["10.0.0.0/8", "::1"],
            trust_unix_local=True,
            proxy_protocol=True,
            forwarded_standard=True,
            forwarded_legacy=True,
        ),
    ],
)
def test_accepted_options(kwargs):
    server = n.Server(**kwargs)
    assert server.addr is None
    assert server.state == "created"
    assert repr(server) == "<Server not started>"


TWO_ISSUES = "max_connections must be > 0: got 0; header_timeout_secs must be > 0: got 0s"


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({}, ValueError, ROOT_REQUIRED),
        (dict(root=None, policy=None), ValueError, ROOT_REQUIRED),
        (dict(bind="0.0.0.0"), ValueError, "binding to 0.0.0.0 or :: requires public=True"),
        (dict(bind="::"), ValueError, "binding to 0.0.0.0 or :: requires public=True"),
        (dict(bind="0.0.0.0", error_policy="x"), ValueError, "binding to 0.0.0.0 or :: requires public=True"),
        # The IPv4-mapped unspecified address listens on every IPv4 address.
        (dict(bind="::ffff:0.0.0.0"), ValueError, "binding to 0.0.0.0 or :: requires public=True"),
        (dict(bind="::ffff:0:0"), ValueError, "binding to 0.0.0.0 or :: requires public=True"),
        (dict(bind="a\x00b"), OSError, "invalid or unresolved bind address"),
        (dict(max_python_callbacks=0), ValueError, "max_python_callbacks must be greater than zero"),
        (dict(max_python_callbacks=2**61), ValueError, "max_python_callbacks must be at most 2305843009213693951"),
        (dict(max_requests_per_connection=0), ValueError, "max_requests_per_connection must be >= 1 or None (unlimited)"),
        (dict(header_timeout_secs=0, max_connections=0), ValueError, TWO_ISSUES),
        (
            dict(connection_total_timeout_secs=5),
            ValueError,
            "header_timeout_secs must be <= connection_total_timeout: got 10s",
        ),
        (
            dict(max_file_streams=0, handler_timeout_secs=0, graceful_shutdown_timeout_secs=0,
                 keep_alive_idle_timeout_secs=0, response_write_timeout_secs=0, body_timeout_secs=0),
            ValueError,
            "max_file_streams must be > 0: got 0; handler_timeout_secs must be > 0: got 0s; "
            "body_timeout_secs must be > 0: got 0s; graceful_shutdown_timeout_secs must be > 0: got 0s; "
            "keep_alive_idle_timeout_secs must be > 0: got 0s; response_write_timeout_secs must be > 0: got 0s",
        ),
        (
            dict(max_connections=2**61),
            ValueError,
            "max_connections must be <= 2305843009213693951 (the largest permit count of a server semaphore): "
            "got 2305843009213693952",
        ),
        (
            dict(max_buf_size=100),
            ValueError,
            "max_buf_size must be >= 8192 (the minimum of the HTTP/1 protocol engine): got 100",
        ),
        (
            dict(max_request_body_bytes=2**30 + 1),
            ValueError,
            "max_request_body_bytes must be <= 1073741824 (1 GiB), or 0 to reject bodies: got 1073741825",
        ),
        (dict(date_policy="System"), ValueError, "date_policy must be 'system' or 'suppress'"),
        (dict(error_policy="none"), ValueError, "error_policy must be 'minimal' or 'empty'"),
        (dict(server_header=" "), ValueError, "server_identification must not be empty or whitespace-only"),
        (
            dict(stripped_response_headers=["x-a", "content-length", "bad name"]),
            ValueError,
            "stripped response header is runtime-owned and cannot be denylisted: content-length",
        ),
        (
            dict(stripped_response_headers=["bad name"]),
            ValueError,
            "invalid stripped response header 'bad name': invalid header name",
        ),
        (dict(request_body_mode="buffer"), ValueError, "buffer mode requires max_request_body_bytes > 0"),
        (dict(request_body_mode="stream"), ValueError, "stream mode requires max_request_body_bytes > 0"),
        (
            dict(request_body_mode="Buffer", max_request_body_bytes=10),
            ValueError,
            "request_body_mode must be 'reject', 'buffer', or 'stream'",
        ),
        (
            dict(default_content_type=""),
            ValueError,
            "default content type must be a non-empty value without CR/LF/NUL",
        ),
        (
            dict(extra_response_headers=[("content-length", "1")]),
            ValueError,
            "extra response header is runtime- or representation-owned: content-length",
        ),
        (
            dict(extra_response_headers=[(f"x-{i}", "v") for i in range(33)]),
            ValueError,
            "too many extra response headers: maximum is 32",
        ),
        (
            dict(extra_response_headers=[("a", "b", "c")]),
            ValueError,
            "expected tuple of length 2, but got tuple of length 3",
        ),
        (dict(extra_response_headers=[["a", "b"]]), TypeError, "argument 'extra_response_headers': expected tuple, got list"),
        (dict(tls_certfile="c.pem"), ValueError, "TLS requires both tls_certfile and tls_keyfile"),
        (dict(tls_keyfile="k.pem"), ValueError, "TLS requires both tls_certfile and tls_keyfile"),
        (
            dict(tls_certfile="/no/such/c.pem", tls_keyfile="/no/such/k.pem"),
            ValueError,
            "TLS configuration failed: certificate file not found: /no/such/c.pem",
        ),
        (
            dict(trusted_proxies=["10.0.0.1", ""]),
            ValueError,
            "invalid trusted_proxies entry: invalid trusted peer: trusted peer is empty",
        ),
        (dict(trusted_proxies="10.0.0.1"), TypeError, "argument 'trusted_proxies': expected a sequence, got str"),
        (dict(stripped_response_headers="x-a"), TypeError, None),
        (dict(port=65536), OverflowError, "argument 'port': value out of range"),
        (dict(port=-1), OverflowError, "argument 'port': value out of range"),
        (dict(max_connections=2**64), OverflowError, "argument 'max_connections': value out of range"),
        (dict(public=1), TypeError, "argument 'public': expected bool, got int"),
        (dict(forwarded_legacy=None), TypeError, "argument 'forwarded_legacy': expected bool, got NoneType"),
        (dict(header_timeout_secs=1.5), TypeError, "argument 'header_timeout_secs': expected int, got float"),
        (dict(policy=n.StaticPolicy()), TypeError, "argument 'policy': expected StaticPolicyWrapper, got StaticPolicy"),
        (dict(bind=1), TypeError, "argument 'bind': expected str, got int"),
        (dict(nope=1), TypeError, "'nope' is an invalid keyword argument for Server()"),
    ],
)
def test_refused_options(kwargs, exc, message):
    # Every case but the empty one gets a root, so only its own option fails.
    with pytest.raises(exc) as info:
        n.Server(**({"root": ".", **kwargs} if kwargs else {}))
    assert type(info.value) is exc
    if message is not None:
        assert info.value.args == (message,)


def test_options_are_positional_in_signature_order():
    server = n.Server(".", "127.0.0.1", 0)
    assert server.state == "created"
    with pytest.raises(TypeError):
        n.Server(*(["."] + [None] * 37))


def test_text_signature_and_doc():
    sig = n.Server.__text_signature__
    assert sig.startswith('(root=None, bind="127.0.0.1", port=8000, policy=None, handler=None, public=False,')
    assert sig.endswith("trust_unix_local=False, proxy_protocol=False, forwarded_standard=False, forwarded_legacy=False)")
    assert sig.count("=") == 37
    assert "stop()" in n.Server.__doc__ and not n.Server.__doc__.startswith("Server(")


# ---- static server end to end -----------------------------------------------


FIVE_GIB = 5 * 1024**3
FOUR_GIB = 4 * 1024**3


@pytest.fixture(scope="module")
def five_gib_root(tmp_path_factory):
    """A sparse 5 GiB file with marks just past 4 GiB and at its end."""
    d = tmp_path_factory.mktemp("large")
    with open(d / "big.bin", "wb") as f:
        f.truncate(FIVE_GIB)
        f.seek(FOUR_GIB)
        f.write(b"4GiB!")
        f.seek(FIVE_GIB - 5)
        f.write(b"tail.")
    return d


@pytest.mark.parametrize(
    "method, range_, status, span, body",
    [
        ("HEAD", None, 200, None, b""),
        ("GET", f"bytes={FOUR_GIB}-{FOUR_GIB + 4}", 206, (FOUR_GIB, FOUR_GIB + 4), b"4GiB!"),
        ("GET", f"bytes={FOUR_GIB - 2}-{FOUR_GIB + 1}", 206, (FOUR_GIB - 2, FOUR_GIB + 1), b"\0\0" + b"4G"),
        ("GET", "bytes=-5", 206, (FIVE_GIB - 5, FIVE_GIB - 1), b"tail."),
        ("GET", f"bytes={FIVE_GIB - 3}-", 206, (FIVE_GIB - 3, FIVE_GIB - 1), b"il."),
        ("HEAD", f"bytes={FOUR_GIB}-", 206, (FOUR_GIB, FIVE_GIB - 1), b""),
        ("GET", f"bytes={FIVE_GIB}-", 416, None, None),
    ],
)
def test_files_past_four_gib(five_gib_root, method, range_, status, span, body):
    # A 32-bit cut in an offset, a range or a length shows in one of these.
    with n.Server(root=str(five_gib_root), port=0) as server:
        conn = http.client.HTTPConnection(*host_port(server), timeout=10)
        try:
            conn.request(method, "/big.bin", headers={"range": range_} if range_ else {})
            resp = conn.getresponse()
            assert resp.status == status
            if status == 416:
                headers = {"content-range": f"bytes */{FIVE_GIB}"}
            elif span:
                headers = {"content-length": str(span[1] - span[0] + 1),
                           "content-range": f"bytes {span[0]}-{span[1]}/{FIVE_GIB}"}
            else:
                headers = {"content-length": str(FIVE_GIB)}
            assert {k: resp.getheader(k) for k in headers} == headers
            if body is not None:
                assert resp.read() == body
        finally:
            conn.close()


def test_static_server_lifecycle(root):
    server = n.Server(root=str(root), port=0)
    assert server.start() is None
    assert server.state == "running"
    assert server.addr.startswith("127.0.0.1:") and not server.addr.endswith(":0")
    assert repr(server) == f"<Server {server.addr}>"
    assert server.wait_ready() is None
    assert fetch(server) == (200, b"hello world")
    assert fetch(server, "/missing.txt")[0] == 404

    with pytest.raises(n.LifecycleError) as info:
        server.start()
    assert info.value.args == ("Server already started",)
    assert server.state == "running"

    addr = server.addr
    assert server.stop() is None
    assert (server.state, server.addr, repr(server)) == ("stopped", None, "<Server not started>")
    assert refused(addr)
    # Every stop of a stopped server is quiet.
    assert server.stop() is None
    assert server.wait() == "stopped"
    assert server.force_shutdown() == "clean"
    assert server.shutdown() is None
    with pytest.raises(n.LifecycleError) as info:
        server.wait_ready()
    assert info.value.args == ("server not started",)

    # The same object starts again.
    server.start()
    assert fetch(server) == (200, b"hello world")
    assert server.wait() == "stopped"
    assert server.state == "stopped"


def test_never_started_server_stops_quietly(root):
    server = n.Server(root=str(root))
    assert server.stop() is None
    assert server.wait() == "stopped"
    assert server.force_shutdown() == "clean"
    assert server.shutdown() is None
    assert server.state == "created"
    with pytest.raises(n.LifecycleError) as info:
        server.wait_ready()
    assert info.value.args == ("server not started",)


def test_context_manager(root):
    server = n.Server(root=str(root), port=0)
    with pytest.raises(KeyError):
        with server as entered:
            assert entered is server
            assert fetch(server) == (200, b"hello world")
            addr = server.addr
            raise KeyError("inside")
    assert (server.state, server.addr) == ("stopped", None)
    assert refused(addr)
    assert server.__exit__(None, None, None) is False


def test_shutdown_keeps_handle_until_stop(root):
    server = n.Server(root=str(root), port=0)
    server.start()
    addr = server.addr
    assert server.shutdown() is None
    assert server.state in ("draining", "stopped")
    assert settle(lambda: server.state == "stopped")
    assert server.addr == addr
    with pytest.raises(n.LifecycleError):
        server.start()
    server.stop()
    assert (server.state, server.addr) == ("stopped", None)


@pytest.mark.parametrize(
    "method, path, status",
    [("GET", "/a%00b", 400), ("GET", "/.hidden", 403), ("GET", "/missing.txt", 404), ("POST", "/hello.txt", 405)],
)
@pytest.mark.parametrize("policy", ["minimal", "empty"])
def test_error_policy_shapes_static_errors(root, method, path, status, policy):
    (root / ".hidden").write_bytes(b"x")
    with n.Server(root=str(root), port=0, error_policy=policy) as server:
        conn = http.client.HTTPConnection(*host_port(server), timeout=5)
        try:
            conn.request(method, path)
            resp = conn.getresponse()
            got = (resp.status, resp.getheader("content-type"), resp.read())
        finally:
            conn.close()
    reason = {400: "Bad Request", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed"}[status]
    if policy == "minimal":
        assert got == (status, "text/plain; charset=utf-8", f"{status} {reason}\n".encode())
    else:
        assert got == (status, None, b"")


def test_start_failures_leave_server_startable(root, tmp_path):
    missing = n.Server(root=str(tmp_path / "missing"), port=0)
    with pytest.raises(RuntimeError) as info:
        missing.start()
    assert info.value.args[0].startswith("failed to build server: ")
    assert (missing.state, missing.addr) == ("created", None)

    first = n.Server(root=str(root), port=0)
    first.start()
    _, port = host_port(first)
    second = n.Server(root=str(root), port=port)
    for attempt in (second.start, second.start):
        with pytest.raises(RuntimeError) as info:
            attempt()
        assert info.value.args == ("failed to start server: failed to bind: Address already in use (os error 98)",)
        assert second.state == "created"
    first.stop()
    second.start()
    assert second.addr == f"127.0.0.1:{port}"
    second.stop()


def test_start_reserved_refuses_a_running_server(root):
    server = n.Server(root=str(root), port=0)
    server.start_reserved()
    addr = server.addr
    # A second start would replace the runtime and silently end the first listener.
    with pytest.raises(n.LifecycleError) as info:
        server.start_reserved()
    assert info.value.args == ("Server already started",)
    assert (server.addr, server.state) == (addr, "running")
    assert fetch(server) == (200, b"hello world")
    server.stop()
    server.start_reserved()
    assert server.state == "running" and fetch(server) == (200, b"hello world")
    server.stop()


def test_dropping_a_running_server_tears_it_down(root):
    server = n.Server(root=str(root), port=0)
    server.start()
    addr = server.addr
    del server
    gc.collect()
    assert refused(addr)


UNREADABLE_PEM_TEXTS = {
    "fifo": "not a regular file",
    "device": "not a regular file",
    "directory": "not a regular file",
    "oversized": "file too large (max 4194304 bytes)",
}


@pytest.mark.parametrize("role", ["certificate", "key"])
@pytest.mark.parametrize("kind", sorted(UNREADABLE_PEM_TEXTS))
def test_tls_files_are_read_with_bounds(root, tls_files, unreadable_file, kind, role):
    # A child process: a constructor that blocks on a FIFO would hold this
    # interpreter's lock for good.
    cert, key = tls_files
    bad = unreadable_file(kind)
    cert, key = (bad, key) if role == "certificate" else (cert, bad)
    script = (
        "import sys\n"
        "from tarnwick import _native as n\n"
        "try:\n"
        "    n.Server(root=sys.argv[1], tls_certfile=sys.argv[2], tls_keyfile=sys.argv[3])\n"
        "except ValueError as e:\n"
        "    print(e.args[0])\n"
    )
    done = subprocess.run([sys.executable, "-c", script, str(root), cert, key], capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode() == f"TLS configuration failed: failed to read {role}: {UNREADABLE_PEM_TEXTS[kind]}\n"


def test_tls_server(root, tls_files):
    cert, key = tls_files
    with pytest.raises(ValueError) as info:
        n.Server(root=str(root), tls_certfile=cert, tls_keyfile=key + ".missing")
    assert info.value.args == (f"TLS configuration failed: key file not found: {key}.missing",)

    server = n.Server(root=str(root), port=0, tls_certfile=cert, tls_keyfile=key)
    with server:
        ctx = ssl.create_default_context(cafile=cert)
        ctx.check_hostname = False
        conn = http.client.HTTPSConnection(*host_port(server), timeout=5, context=ctx)
        try:
            conn.request("GET", "/hello.txt")
            resp = conn.getresponse()
            assert (resp.status, resp.read()) == (200, b"hello world")
            assert conn.sock.version() == "TLSv1.3"
        finally:
            conn.close()


# ---- handler server ---------------------------------------------------------


def test_handler_server_serves_responses():
    seen = []

    def handler(request):
        seen.append(request.path)
        return n.Response.text(201, "hi " + request.path)

    server = n.Server(handler=handler, port=0)
    server.start()
    try:
        assert fetch(server, "/x") == (201, b"hi /x")
        assert seen == ["/x"]
    finally:
        assert server.wait() == "stopped"
    assert server.state == "stopped"
    # The handler stays in the server: a second run serves again.
    with server:
        assert fetch(server, "/y") == (201, b"hi /y")


# A forced shutdown abandons a running handler call on its thread, so it
# runs in a child interpreter of its own; the child prints what it saw.
FORCED_RUN = r"""
import http.client, sys, threading, time
from tarnwick import _native as n

entered = threading.Event()

def slow(request):
    entered.set()
    time.sleep(1.0)
    return n.Response.text(200, "late")

server = n.Server(handler=slow, port=0)
server.start()
host, port = server.addr.rsplit(":", 1)
outcome = []

def request():
    try:
        conn = http.client.HTTPConnection(host, int(port), timeout=5)
        conn.request("GET", "/slow")
        outcome.append(conn.getresponse().status)
    except (OSError, http.client.HTTPException) as e:
        outcome.append(type(e).__name__)

client = threading.Thread(target=request)
client.start()
entered.wait(10)
result = server.force_shutdown(0.2)
print(result, server.state, server.addr, entered.is_set())
client.join(10)
# Torn down with the runtime, the connection is answered or closed, never left open.
print(outcome[0] != 200, outcome[0] != "TimeoutError")
"""


def test_force_shutdown_abandons_a_running_handler():
    done = run_child(FORCED_RUN)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["timeout stopped None True", "True True"]


def test_force_shutdown_argument_and_clean_outcome():
    server = n.Server(handler=lambda request: n.Response.text(200, "ok"), port=0)
    server.start()
    for bad, exc in (("x", TypeError), (None, TypeError), (-1.0, ValueError), (float("nan"), ValueError),
                     (float("inf"), ValueError)):
        with pytest.raises(exc):
            server.force_shutdown(bad)
    assert server.state == "running"
    assert fetch(server, "/") == (200, b"ok")
    assert server.force_shutdown(timeout_secs=5) == "clean"
    assert (server.state, server.addr) == ("stopped", None)
    assert server.force_shutdown() == "clean"


def test_concurrent_stops_drain_an_inflight_request():
    entered = threading.Event()

    def slow(request):
        entered.set()
        time.sleep(0.3)
        return n.Response.text(200, "drained")

    server = n.Server(handler=slow, port=0)
    server.start()
    results = []
    client = threading.Thread(target=lambda: results.append(fetch(server, "/", timeout=10)))
    client.start()
    assert entered.wait(10)
    stoppers = [threading.Thread(target=server.stop) for _ in range(2)]
    for t in stoppers:
        t.start()
    for t in stoppers + [client]:
        t.join(30)
    assert not any(t.is_alive() for t in stoppers + [client])
    assert results == [(200, b"drained")]
    assert (server.state, server.addr) == ("stopped", None)


# A client that reads the start of an answer and stops holds the connection no longer than the write time-out,
# whatever the answer's body: in memory (bytes, text, JSON), streamed, a file, or answers queued behind one another
# (a handler's, and a static file each answered at once and written at the end of its turn). The child installs
# the command line's JSON event sink (by a run that fails at once), so the server's events reach its stderr, and
# reports the connections whose server side is still established after a cap far past the time-out and the drain.
WRITE_STALL_SCRIPT = r"""
import json, os, socket, sys, tempfile, time
from tarnwick import _native as n

with tempfile.NamedTemporaryFile(suffix=".pem") as junk:
    junk.write(b"not a certificate")
    junk.flush()
    assert n._run_cli(["--log-format", "json", "--tls-cert", junk.name, "0", "."]) == 1

root = sys.argv[1]
BIG = 16 << 20  # more than the loopback buffers of both ends hold
PART = 48 << 10  # one frame and one write batch; queued many times over, more than those buffers hold
for name, size in (("big.bin", BIG), ("part.bin", PART)):
    with open(os.path.join(root, name), "wb") as f:
        f.truncate(size)
files = n.StaticResponder(n.ServerSecureRoot(root))
ANSWERS = {
    "/bytes": lambda: n.Response.bytes(200, bytes(BIG)),
    "/text": lambda: n.Response.text(200, "t" * BIG),
    "/json": lambda: n.Response.text(200, json.dumps(["j" * 1022] * (BIG >> 10)), {"content-type": "application/json"}),
    "/stream": lambda: n.Response.stream(200, (bytes(1 << 16) for _ in range(BIG >> 16))),
    "/file": lambda: files.respond("GET", "/big.bin", headers={}),
    "/part": lambda: n.Response.bytes(200, bytes(PART)),
}
CASES = [("handler", path, 1) for path in ANSWERS if path != "/part"]
CASES += [("handler", "/part", 400), ("static", "/part.bin", 400)]
options = dict(port=0, response_write_timeout_secs=1, connection_total_timeout_secs=0,
               graceful_shutdown_timeout_secs=1)


def stalled(server, path, count):
    host, port = server.addr.rsplit(":", 1)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect((host, int(port)))
    s.sendall(b"GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path.encode() * count)
    got = b""
    while len(got) < 100:
        chunk = s.recv(100 - len(got))
        assert chunk, path
        got += chunk
    return s


def server_side_established(server, client):
    ports = (int(server.addr.rsplit(":", 1)[1]), client.getsockname()[1])
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                local, remote, state = row.split()[1:4]
                if (int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16)) == ports and state == "01":
                    return True
    return False


servers = {"handler": n.Server(handler=lambda request: ANSWERS[request.path](), **options),
           "static": n.Server(root=root, **options)}
with servers["handler"], servers["static"]:
    conns = [(kind + path, servers[kind], stalled(servers[kind], path, count)) for kind, path, count in CASES]
    deadline = time.monotonic() + 40  # a guard against a hang only
    while True:
        held = [name for name, server, s in conns if server_side_established(server, s)]
        if not held or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    for _, _, s in conns:
        s.close()
print(json.dumps({"connections": len(conns), "held": held}))
"""


def test_a_client_that_stops_reading_holds_no_answer_past_the_write_timeout(tmp_path):
    done = run_child(WRITE_STALL_SCRIPT, str(tmp_path))
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert outcome["held"] == []
    events = [json.loads(line) for line in done.stderr.splitlines() if line.startswith("{")]
    stalls = [(e["severity"], e["message"]) for e in events if e["event"] == "write_stall_timeout"]
    assert stalls == [("WARN", "response write stall timeout")] * outcome["connections"], done.stderr


EXIT_CASES = [
    # A server still running.
    (
        "from tarnwick import _native as n\n"
        "s = n.Server(handler=lambda r: n.Response.text(200, 'x'), port=0)\n"
        "s.start()\n"
        "print(s.state)\n",
        "running\n",
    ),
    # Blocking threads that keep Python thread states between calls, one
    # call still running.
    (
        "import http.client, threading, time\n"
        "from tarnwick import _native as n\n"
        "entered = threading.Event()\n"
        "def handler(r):\n"
        "    if r.path == '/hold':\n"
        "        entered.set()\n"
        "        time.sleep(0.3)\n"
        "    return n.Response.text(200, 'x')\n"
        "s = n.Server(handler=handler, port=0)\n"
        "s.start()\n"
        "host, port = s.addr.rsplit(':', 1)\n"
        "for _ in range(5):\n"
        "    c = http.client.HTTPConnection(host, int(port), timeout=5)\n"
        "    c.request('GET', '/')\n"
        "    assert c.getresponse().read() == b'x'\n"
        "    c.close()\n"
        "c = http.client.HTTPConnection(host, int(port), timeout=5)\n"
        "c.request('GET', '/hold')\n"
        "assert entered.wait(5)\n"
        "print('exiting')\n",
        "exiting\n",
    ),
]


@pytest.mark.parametrize("script,stdout", EXIT_CASES)
def test_interpreter_exit_with_a_running_server(script, stdout):
    done = run_child(script)
    assert (done.returncode, done.stdout, done.stderr) == (0, stdout, "")


# Heap in use, measured in a child that holds kept-alive connections open after
# one answered request each; the figure is the growth per connection. It counts
# what the connections hold, not what the process grew by beside them: two
# batches first bring the server's pools, caches and threads to the state a
# batch leaves them in (after one, a handler server's caches still grew), the
# handler server runs its calls on one thread (so a loaded machine starts no
# more for them), a window in which a thread was made (its C library cache and
# arena, its Python state) is not counted, and the heap is read once the
# server has let go of what its last answers held. What the threads' caches of
# freed blocks hold differs from one reading to the next, either way (one
# window read 4,972 bytes per connection on a loaded machine, another 5,730,
# where their mean was about 5,400): the figure is the mean of three windows.
IDLE_HEAP_SCRIPT = """\
import ctypes, os, resource, socket, sys, time
from tarnwick import _native as n

class MallInfo2(ctypes.Structure):
    _fields_ = [(f, ctypes.c_size_t) for f in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def heap_in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

def settled_heap():
    # Answers are out before the server is done with their requests (a
    # handler's thread lets go of its call after the answer): the heap is
    # read once it has not fallen for a while.
    low, steady = heap_in_use(), 0
    for _ in range(100):
        time.sleep(0.02)
        now = heap_in_use()
        steady = steady + 1 if now >= low else 0
        low = min(low, now)
        if steady == 5:
            break
    return low

def threads():
    return len(os.listdir("/proc/self/task"))

def open_idle(addr, count, socks):
    host, port = addr.rsplit(":", 1)
    request = b"GET /hello.txt HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n"
    first = socks.index(None)
    for i in range(first, first + count):
        socks[i] = socket.create_connection((host, int(port)), timeout=10)
        socks[i].sendall(request)
    for s in socks[first:first + count]:
        got = b""
        while not got.endswith(b"\\r\\n\\r\\n" + ANSWER):
            chunk = s.recv(4096)
            assert chunk, got
            got += chunk

kind, root, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
warm, windows, counted = 2, 6, 3
batches = warm + windows
# Each connection takes a descriptor on either side.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
need = 2 * batches * count + 64
if soft != resource.RLIM_INFINITY and soft < need:
    resource.setrlimit(resource.RLIMIT_NOFILE, (need if hard == resource.RLIM_INFINITY else min(need, hard), hard))
options = dict(port=0, max_connections=batches * count, max_in_flight_requests=count, max_file_streams=count)
if kind == "static":
    ANSWER = b"hello world"
    server = n.Server(root=root, **options)
else:
    ANSWER = b"hi"
    server = n.Server(handler=lambda request: n.Response.text(200, "hi"), max_python_callbacks=1, **options)
socks = [None] * (batches * count)  # made before: the list's growth is not the server's
grown = []
with server:
    for _ in range(warm):
        open_idle(server.addr, count, socks)
    for _ in range(windows):
        made = threads()
        before = settled_heap()
        open_idle(server.addr, count, socks)
        after = settled_heap()
        if threads() == made:
            grown.append(after - before)
            if len(grown) == counted:
                break
    for s in socks:
        if s is not None:
            s.close()
print("a thread was made in too many windows" if len(grown) < counted else sum(grown) // (counted * count))
"""


@pytest.mark.parametrize("kind", ["static", "handler"])
def test_an_idle_kept_alive_connection_holds_little_memory(root, kind):
    # Enough connections that the runtime threads' caches of freed blocks,
    # whose content differs from one reading to the next, weigh little.
    count = 400
    done = run_child(IDLE_HEAP_SCRIPT, kind, str(root), str(count))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().isdigit(), done.stdout
    assert int(done.stdout) <= 6 * 1024
