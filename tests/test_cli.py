"""End to end: the command line run as `python -m tarnwick` in a child process."""

import contextlib
import http.client
import json
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import time

import pytest
from clients import listening_port

import tarnwick
from tarnwick import _native

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))

USAGE_OPTIONS = [
    ("--directory <DIR>", 9, "Root directory to serve (default: current directory)"),
    ("--bind <HOST[:PORT]>", 6, "Bind host or host:port (default: 127.0.0.1)"),
    ("--port <PORT>", 13, "Bind port (default: 8000)"),
    ("--addr <HOST:PORT>", 8, "Full socket address (cannot combine with --bind)"),
    ("--public", 18, "Acknowledge public exposure intent (required for 0.0.0.0 or ::)"),
    ("--directory-listing", 7, "Enable directory listing (disabled by default)"),
    ("--follow-symlinks", 9, "Follow symlinks (denied by default)"),
    ("--allow-dotfiles", 10, "Allow dotfile serving (denied by default)"),
    ("--log-format <FORMAT>", 5, "Log format: text, json, none (default: text)"),
    ("--quiet", 19, "Suppress routine informational output (warn/error only)"),
    ("--max-connections <N>", 6, "Max concurrent connections (default: 64)"),
    ("--max-file-streams <N>", 5, "Max concurrent file streams (default: 32)"),
    ("--max-in-flight-requests <N>", 2, "Max concurrent service executions (default: 64)"),
    ("--header-timeout <SECS>", 4, "Header read timeout in seconds (default: 10)"),
    ("--connection-total-timeout <SECS>", 2, "Total connection lifetime timeout in seconds (default: 60)"),
    ("--handler-timeout <SECS>", 3, "Handler invocation timeout in seconds (default: 30)"),
    ("--body-read-timeout <SECS>", 1, "Request body read timeout in seconds (default: 30)"),
    ("--keep-alive-idle-timeout <SECS>", 2, "Idle keep-alive close in seconds (default: 60)"),
    ("--max-requests-per-connection <N>", 2, "Max requests per connection, 0 = unlimited (default: 0)"),
    ("--response-write-timeout <SECS>", 2, "Response no-progress timeout in seconds (default: 30)"),
    ("--max-buf-size <BYTES>", 5, "HTTP/1 parser buffer ceiling in bytes (default: 65536)"),
    ("--max-headers <N>", 10, "Max request header fields (default: 100)"),
    ("--max-header-bytes <BYTES>", 1, "Max aggregate header bytes, 431 on excess (default: 32768)"),
    ("--max-request-target-bytes <BYTES>", 2, "Max request-target bytes, 414 on excess (default: 8192)"),
    ("--content-type <TYPE>", 6, "Fallback MIME type for unknown extensions"),
    ("-H, --header <NAME> <VALUE>", 2,
     "Add a safe header to final 200 responses (repeatable; --header=NAME=VALUE also accepted)"),
    ("--tls-cert <PATH>", 10, "PEM certificate chain (enables TLS)"),
    ("--tls-key <PATH>", 11, "PEM private key (defaults to --tls-cert)"),
    ("-h, --help", 16, "Print this help message"),
    ("-V, --version", 13, "Print version"),
]


def usage_text():
    def line(option, blanks, text):
        return "  " + option + " " * blanks + text + "\n"

    return (
        "Usage: tarnwick [OPTIONS] [PORT] [DIRECTORY]\n\n"
        "tarnwick: a hardened static file server\n\n"
        "Options:\n"
        + "".join(line(*o) for o in USAGE_OPTIONS)
        + "\nPositional arguments:\n"
        + line("PORT", 22, "Port to listen on (default: 8000)")
        + line("DIRECTORY", 17, "Directory to serve (default: current directory)")
        + "\nPositional slots are PORT followed by DIRECTORY. Explicit port sources\n"
        "(--port, --addr, or --bind HOST:PORT) occupy PORT; --bind HOST leaves\n"
        "PORT available. Once PORT is occupied, the next positional is DIRECTORY\n"
        "verbatim, including numeric names. --bind and --addr cannot be combined.\n"
    )


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_PARENT + os.pathsep + env.get("PYTHONPATH", "")
    return env


def run_once(args):
    done = subprocess.run([sys.executable, "-m", "tarnwick", *args], env=child_env(), capture_output=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--port", "1", "-h", "--nope"]])
def test_help_prints_the_usage_text(args):
    assert run_once(args) == (0, usage_text(), "")


@pytest.mark.parametrize("args", [["--version"], ["-V"]])
def test_version_prints_one_line(args):
    assert run_once(args) == (0, "tarnwick 0.2.2\n", "")


@pytest.mark.parametrize(
    "args, line",
    [
        (["--nope"], "error: unknown flag: --nope\n"),
        (["--quiet=yes"], "error: --quiet does not take a value\n"),
        (["--header-timeout", "0"], "error: header_read_timeout must be > 0: got 0s\n"),
        (["--max-headers", "0", "--header-timeout", "0"],
         "error: header_read_timeout must be > 0: got 0s; max_headers must be > 0: got 0\n"),
        (["--bind", ":8080"], "error: binding to 0.0.0.0 requires --public to acknowledge public exposure intent\n"),
        (["--nope", "--help"], "error: unknown flag: --nope\n"),
    ],
)
def test_argument_and_configuration_errors(args, line):
    assert run_once(args) == (1, "", line)


@pytest.mark.parametrize(
    "kind, text",
    [
        ("missing", "certificate file not found: {path}"),
        ("fifo", "failed to read certificate: not a regular file"),
        ("device", "failed to read certificate: not a regular file"),
        ("oversized", "failed to read certificate: file too large (max 4194304 bytes)"),
    ],
)
def test_unusable_certificate_is_one_error_event(tmp_path, unreadable_file, kind, text):
    path = str(tmp_path / "missing.pem") if kind == "missing" else unreadable_file(kind)
    status, out, err = run_once(["--port", "0", "--log-format", "json", "--tls-cert", path, str(tmp_path)])
    assert (status, out) == (1, "")
    events = [json.loads(line) for line in err.splitlines()]
    assert [(e["severity"], e["event"], e["message"]) for e in events] == [
        ("ERROR", "process_starting", "error: " + text.format(path=path))
    ]


class Child:
    """A serving child process whose standard error is read line by line."""

    def __init__(self, args):
        self.proc = subprocess.Popen([sys.executable, "-m", "tarnwick", *args], env=child_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self._buf = b""

    def read_until(self, predicate, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines:
                if predicate(line):
                    return line
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._read_some(remaining):
                raise AssertionError(f"no matching line; have {self.lines!r}")

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.proc.stderr], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.proc.stderr.fileno(), 65536)
        if not chunk:
            return False
        self._buf += chunk
        *complete, self._buf = self._buf.split(b"\n")
        self.lines.extend(c.decode() for c in complete)
        return True

    def listening_at(self):
        """Where a child that logs JSON listens, once it says so: host and port."""
        ready = json.loads(self.read_until(lambda l: '"Listening: ' in l))
        host, port = ready["fields"][0]["addr"].rsplit(":", 1)
        return host, int(port)

    def finish(self, timeout=30.0):
        out, err = self.proc.communicate(timeout=timeout)
        self._buf += err
        self.lines.extend(line.decode() for line in self._buf.split(b"\n") if line)
        self._buf = b""
        return self.proc.returncode, out.decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def sparse_file(path, size):
    """A file of `size` zero bytes of which nothing is written to disk."""
    with open(path, "wb") as f:
        f.truncate(size)


@pytest.fixture
def site(tmp_path):
    (tmp_path / "hello.txt").write_bytes(b"hello, world\n")
    return tmp_path


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_serves_a_file_and_stops_on_a_signal(site, sig):
    child = Child(["--log-format", "json", "--port", "0", str(site)])
    try:
        ready = json.loads(child.read_until(lambda l: '"Listening: ' in l))
        addr = ready["fields"][0]["addr"]
        host, port = addr.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) > 0
        assert ready["message"] == "Listening: http://" + addr

        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        conn.request("GET", "/hello.txt")
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, b"hello, world\n")
        conn.close()

        child.proc.send_signal(sig)
        status, out = child.finish()
    finally:
        child.kill()
    assert (status, out) == (0, "")
    events = [json.loads(line) for line in child.lines]
    summary = [(e["severity"], e["event"], e["message"]) for e in events]
    own = [
        ("INFO", "process_starting", "tarnwick 0.2.2"),
        ("INFO", "listener_ready", "Listening: http://" + addr),
        ("INFO", "shutdown_requested", "shutting down (grace period: 10s)"),
        ("INFO", "shutdown_complete", "clean shutdown"),
    ]
    # The run's own events in order, the server's events between them.
    assert [s for s in summary if s in own] == own
    assert summary[0] == own[0] and summary[-1] == own[-1]
    assert events[-1]["fields"] == [{"result": "clean shutdown"}]
    assert not [e for e in events if e["severity"] in ("WARN", "ERROR")]
    start = events[0]
    assert start["fields"] == [
        {"version": "0.2.2"}, {"bind": "127.0.0.1:0"}, {"root": str(site)}, {"directory_listing": False},
        {"symlinks_followed": False}, {"dotfiles_served": False}, {"max_connections": 64},
        {"max_file_streams": 32},
    ]


def test_running_out_of_descriptors_is_503_not_404(site):
    child = Child(["--log-format", "json", "--port", "0", str(site)])
    try:
        host, port = child.listening_at()
        conn = http.client.HTTPConnection(host, port, timeout=10)

        def get():
            conn.request("GET", "/hello.txt")
            resp = conn.getresponse()
            return resp.status, resp.read()

        assert get() == (200, b"hello, world\n")  # the connection is accepted and kept
        soft, hard = resource.prlimit(child.proc.pid, resource.RLIMIT_NOFILE)
        # Descriptors 0-2 are taken: every new open in the child fails with EMFILE.
        resource.prlimit(child.proc.pid, resource.RLIMIT_NOFILE, (3, hard))
        try:
            assert get() == (503, b"503 Service Unavailable\n")
        finally:
            resource.prlimit(child.proc.pid, resource.RLIMIT_NOFILE, (soft, hard))
        assert get() == (200, b"hello, world\n")
        conn.close()
        child.proc.send_signal(signal.SIGINT)
        status, _ = child.finish()
    finally:
        child.kill()
    assert status == 0
    events = [json.loads(line) for line in child.lines]
    assert [(e["severity"], e["message"]) for e in events if e["event"] == "resource_exhaustion"] == [
        ("ERROR", "static file resolution failed: Too many open files (os error 24)")
    ]


@contextlib.contextmanager
def download_under_way(tmp_path, size, request):
    """A child logging JSON that serves a sparse big.bin of `size` bytes, and a
    client whose GET of it (`request`) has had the first bytes of its answer,
    the head among them. The child is killed if it still runs at the end."""
    sparse_file(tmp_path / "big.bin", size)
    child = Child(["--log-format", "json", "--port", "0", str(tmp_path)])
    try:
        host, port = child.listening_at()
        with socket.create_connection((host, port), timeout=30) as client:
            client.sendall(request)
            first = client.recv(65536)
            assert first.startswith(b"HTTP/1.1 200 OK\r\n")
            yield child, client, first
    finally:
        child.kill()


def test_a_download_cut_by_the_shutdown_is_reported_as_aborted(tmp_path):
    size = 256 * 1024 * 1024
    # A client that reads the head, then nothing until the server has
    # stopped: the download can only end by the server cutting it.
    with download_under_way(tmp_path, size, b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n") as (child, client, _):
        child.proc.send_signal(signal.SIGINT)
        status, out = child.finish()
        received = 0
        while chunk := client.recv(1 << 20):
            received += len(chunk)
    assert (status, out) == (0, "")
    assert received < size
    events = [json.loads(line) for line in child.lines]
    assert [e["message"] for e in events if e["event"] == "shutdown_complete"] == [
        "shutdown complete: Timeout (aborted=1)", "shutdown timed out"
    ]


# A second Ctrl-C during the drain does not hurry the stop: the download under
# way, read only after both signals, still arrives whole and the stop is clean.
def test_a_second_interrupt_does_not_shorten_the_drain(tmp_path):
    size = 32 * 1024 * 1024  # far more than the sockets' buffers hold
    request = b"GET /big.bin HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
    with download_under_way(tmp_path, size, request) as (child, client, received):
        child.proc.send_signal(signal.SIGINT)
        child.read_until(lambda l: '"draining_started"' in l)
        child.proc.send_signal(signal.SIGINT)
        time.sleep(0.1)  # the second signal has been handled by now
        while chunk := client.recv(1 << 20):
            received += chunk
        status, out = child.finish()
    assert (status, out, len(received.partition(b"\r\n\r\n")[2])) == (0, "", size)
    events = [json.loads(line) for line in child.lines]
    assert [e["message"] for e in events if e["event"] == "shutdown_complete"] == [
        "shutdown complete: Clean (aborted=0)", "clean shutdown"
    ]


@pytest.mark.parametrize("args", [["--log-format", "json", "--quiet"], ["--log-format", "none"]])
def test_quiet_and_none_write_no_routine_lines(site, args):
    child = Child([*args, "--port", "0", str(site)])
    try:
        # Nothing announces readiness here: wait until the child listens.
        deadline = time.monotonic() + 30
        while listening_port(child.proc.pid) is None and time.monotonic() < deadline:
            time.sleep(0.02)
        child.proc.send_signal(signal.SIGINT)
        status, out = child.finish()
    finally:
        child.kill()
    assert (status, out, child.lines) == (0, "", [])


def test_text_format_lines(site):
    child = Child(["--port", "0", str(site)])
    try:
        line = child.read_until(lambda l: "Listening: " in l)
        child.proc.send_signal(signal.SIGTERM)
        status, _ = child.finish()
    finally:
        child.kill()
    assert status == 0
    assert line.startswith("[INFO] listener_ready: Listening: http://127.0.0.1:")
    assert child.lines[0].startswith("[INFO] process_starting: tarnwick 0.2.2 ")
    assert child.lines[-1].startswith("[INFO] shutdown_complete: clean shutdown")


def test_run_cli_function(capfd):
    fds = len(os.listdir("/proc/self/fd"))
    assert _native._run_cli(["--version"]) == 0
    assert _native._run_cli(argv=("-x",)) == 1
    assert capfd.readouterr() == ("tarnwick 0.2.2\n", "error: unknown flag: -x\n")
    with pytest.raises(TypeError):
        _native._run_cli("--version")
    with pytest.raises(TypeError):
        _native._run_cli([b"--version"])
    assert len(os.listdir("/proc/self/fd")) == fds


@pytest.mark.parametrize(
    "first, second, lines",
    [
        (["--log-format", "none"], ["--log-format", "json"], 0),
        (["--log-format", "json"], ["--log-format", "none"], 2),
        (["--log-format", "json", "--quiet"], ["--log-format", "text"], 2),
    ],
)
def test_the_first_run_of_a_process_chooses_the_sink(tmp_path, first, second, lines):
    missing = str(tmp_path / "missing.pem")
    script = (
        "import sys\n"
        "from tarnwick import _native\n"
        "for args in (sys.argv[1].split(), sys.argv[2].split()):\n"
        "    assert _native._run_cli(args + ['--tls-cert', sys.argv[3]]) == 1\n"
    )
    done = subprocess.run([sys.executable, "-c", script, " ".join(first), " ".join(second), missing],
                          env=child_env(), capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout) == (0, b"")
    events = [json.loads(line) for line in done.stderr.decode().splitlines()]
    assert [(e["severity"], e["message"]) for e in events] == [
        ("ERROR", "error: certificate file not found: " + missing)
    ] * lines


def test_text_lines_cannot_be_forged_by_an_exception_name(tmp_path):
    # The text sink is installed by a command-line run of the same process;
    # the handler's exception type name tries to start a line of its own.
    script = (
        "import http.client, sys\n"
        "from tarnwick import _native\n"
        "assert _native._run_cli(['--quiet', '--tls-cert', sys.argv[1]]) == 1\n"
        "Forged = type('Boom\\n[ERROR] fake_event: forged\\r\\x1b[2K', (Exception,), {})\n"
        "def handler(request):\n"
        "    raise Forged()\n"
        "server = _native.Server(handler=handler, port=0)\n"
        "server.start()\n"
        "conn = http.client.HTTPConnection(*server.addr.rsplit(':', 1))\n"
        "conn.request('GET', '/')\n"
        "print(conn.getresponse().status)\n"
        "conn.close()\n"
        "server.stop()\n"
    )
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "missing.pem")], env=child_env(),
                          capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout) == (0, b"500\n")
    lines = done.stderr.decode().splitlines()
    assert [line for line in lines if "fake_event" in line] == [
        "[ERROR] service_error: Python handler raised an exception (Boom[ERROR] fake_event: forged[2K)"
    ]
