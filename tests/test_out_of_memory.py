"""Servers that run out of memory, in child processes under an address-space limit.

Each server runs with its address space capped a little above its idle size while many connections each send a
large request head at once. Requests and connections may fail meanwhile (an error answer, or a connection closed);
the process must not abort or hang: once the connections are gone and memory is back it answers again, and it
stops as asked. The time-outs below only detect hangs.
"""

import concurrent.futures
import contextlib
import os
import resource
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest
from clients import wait_listening

import tarnwick

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))

# A head just under the default 32 KiB header-byte limit, so each is read whole. It is sent without its last line
# ending, so the server holds every one until its header time-out (1 s here) ends the wait.
PAD = b"x" * (27 * 1024)
HANG = 15.0  # seconds; only a hang takes this long (the header time-out is 1 s)


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_PARENT + os.pathsep + env.get("PYTHONPATH", "")
    return env


@pytest.fixture(autouse=True)
def descriptors_for_the_clients():
    """The clients' descriptors (the children inherit the raised limit too)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, 8192)
    if wanted < 4500:
        pytest.skip(f"needs 4,500 descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def errors(err):
    """What the child wrote to its standard error (a temporary file: a pipe left unread could block it)."""
    err.seek(0)
    return err.read().decode(errors="replace")[-4000:]


def vm_size(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect_all(sel, port, count, first, into):
    """Opens `count` non-blocking connections at once, each registered on `sel` to send `first`, into {socket: the
    bytes still to send}."""
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        into[s] = memoryview(first)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)


# What each connection of a flood sends by default: ~27 KiB of a head that never ends.
UNFINISHED_HEAD = b"GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + PAD + b"\r\n"


def flood(port, count, head=UNFINISHED_HEAD):
    """Opens `count` connections that each send `head` at once, waits until the server has answered or closed each
    one (any answer will do), and closes them all. How many it neither answered nor closed within the hang time."""
    unsent = {}
    with selectors.DefaultSelector() as sel:
        try:
            connect_all(sel, port, count, head, unsent)
            unheard = count
            deadline = time.monotonic() + HANG
            while unheard and time.monotonic() < deadline:
                for key, events in sel.select(timeout=0.1):
                    s = key.fileobj
                    if events & selectors.EVENT_READ:  # an answer, a close or a reset: heard from
                        try:
                            s.recv(65536)
                        except OSError:
                            pass
                        sel.unregister(s)
                        unheard -= 1
                        continue
                    try:
                        sent = s.send(unsent[s])
                    except OSError:
                        continue  # the read side tells what became of it
                    unsent[s] = unsent[s][sent:]
                    if not unsent[s]:
                        sel.modify(s, selectors.EVENT_READ)
        finally:
            for s in unsent:
                s.close()
    return unheard


def open_sockets(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return count


def settle(pid, idle, count=open_descriptors):
    """Waits until the server has let go of the flood's connections: `count` (its descriptors, or only its sockets)
    back to `idle`."""
    deadline = time.monotonic() + HANG
    while count(pid) > idle and time.monotonic() < deadline:
        time.sleep(0.02)
    assert count(pid) <= idle


def get(port, path, tls=None):
    """The status line and body of a GET; over TLS when `tls` (a client context) is given."""
    with socket.create_connection(("127.0.0.1", port), timeout=HANG) as raw:
        s = tls.wrap_socket(raw) if tls else raw
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    return received.split(b"\r\n", 1)[0], received.partition(b"\r\n\r\n")[2]


def tls_flood(port, count, tls):
    """Opens `count` connections at once that each make a TLS handshake and then send a GET that asks the server to
    close, and closes each as soon as the server has answered or closed it (any answer will do)."""
    request = b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
    stage = {}  # socket -> "connect", "handshake" or "answer"
    with selectors.DefaultSelector() as sel:
        try:
            for _ in range(count):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                stage[s] = "connect"
                sel.register(s, selectors.EVENT_WRITE)
            unheard = count
            deadline = time.monotonic() + HANG
            while unheard and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=0.1):
                    s = key.fileobj
                    try:
                        if stage[s] == "connect":
                            sel.unregister(s)
                            del stage[s]
                            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):  # refused: heard from
                                s.close()
                                unheard -= 1
                                continue
                            s = tls.wrap_socket(s, do_handshake_on_connect=False)
                            stage[s] = "handshake"
                            sel.register(s, selectors.EVENT_WRITE)
                        if stage[s] == "handshake":
                            s.do_handshake()
                            stage[s] = "answer"
                            sel.modify(s, selectors.EVENT_READ)
                            s.send(request)  # a few bytes: taken whole
                            continue
                        s.recv(65536)  # an answer or the end of the stream: heard from
                    except ssl.SSLWantReadError:
                        sel.modify(s, selectors.EVENT_READ)
                        continue
                    except ssl.SSLWantWriteError:
                        sel.modify(s, selectors.EVENT_WRITE)
                        continue
                    except OSError:  # a close or a reset (ssl.SSLError included): heard from
                        pass
                    sel.unregister(s)
                    del stage[s]
                    s.close()
                    unheard -= 1
            assert not unheard, f"{unheard} of {count} connections neither answered nor closed"
        finally:
            for s in stage:
                s.close()


class Limited:
    """Caps a child's address space at its idle size plus `headroom`, until `lift()`."""

    def __init__(self, pid, headroom):
        self.pid = pid
        self.old = resource.prlimit(pid, resource.RLIMIT_AS)
        # The soft limit only: raising a hard limit again needs a privilege.
        resource.prlimit(pid, resource.RLIMIT_AS, (vm_size(pid) + headroom, self.old[1]))

    def lift(self):
        resource.prlimit(self.pid, resource.RLIMIT_AS, self.old)


# A small and a larger margin above the idle size: memory runs out at a different step.
HEADROOMS = [pytest.param(4 << 20, id="4MiB"), pytest.param(16 << 20, id="16MiB")]


def outlives_the_flood(proc, port, err, connections, headroom, answer):
    """The server answers `answer` to a GET of /, is flooded under the address-space cap, keeps its process and,
    once the flood is over and the cap lifted, answers the same again."""
    assert get(port, b"/") == answer
    idle = open_descriptors(proc.pid)
    limit = Limited(proc.pid, headroom)
    assert not flood(port, connections), "connections neither answered nor closed"
    assert proc.poll() is None, errors(err)
    settle(proc.pid, idle)
    limit.lift()
    assert get(port, b"/") == answer


@contextlib.contextmanager
def command_line_server(root, *options):
    """The command-line server serving `root` in a child while the block runs, then stopped by SIGTERM, after
    which it must have ended clean. Yields the process, its port and its standard error."""
    err = tempfile.TemporaryFile()
    proc = subprocess.Popen([sys.executable, "-m", "tarnwick", "--log-format", "none", "--max-connections", "4000",
                             "--header-timeout", "1", *options, "--port", "0", str(root)], env=child_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        port = wait_listening(proc)
        assert port, errors(err)
        yield proc, port, err
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=HANG)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, errors(err)


@pytest.mark.parametrize("headroom", HEADROOMS)
def test_the_command_line_server_survives_running_out_of_memory(tmp_path, headroom):
    (tmp_path / "index.html").write_bytes(b"hello, world\n")
    with command_line_server(tmp_path) as (proc, port, err):
        outlives_the_flood(proc, port, err, 1000, headroom, (b"HTTP/1.1 200 OK", b"hello, world\n"))


# A TLS connection ends with a close message of its own, which it sends as memory runs out. A flood rarely has a
# close start just as the last memory goes: several caps, several floods under each, the cap taken again each time
# above what the server then holds.
TLS_HEADROOMS = [pytest.param(n << 20, id=f"{n}MiB") for n in (2, 4, 8, 16)]
TLS_FLOODS = 8


@pytest.mark.parametrize("headroom", TLS_HEADROOMS)
def test_the_command_line_server_survives_running_out_of_memory_over_tls(tmp_path, tls_files, headroom):
    cert, key = tls_files
    (tmp_path / "index.html").write_bytes(b"hello, world\n")
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    answer = (b"HTTP/1.1 200 OK", b"hello, world\n")
    with command_line_server(tmp_path, "--tls-cert", cert, "--tls-key", key) as (proc, port, err):
        assert get(port, b"/", client) == answer
        idle = open_descriptors(proc.pid)
        for _ in range(TLS_FLOODS):
            limit = Limited(proc.pid, headroom)
            tls_flood(port, 1000, client)
            assert proc.poll() is None, errors(err)
            settle(proc.pid, idle)
            limit.lift()
            assert get(port, b"/", client) == answer


# A handler server in a child: `setup` defines handler(request) (and whatever it needs), `options` are the Server's
# further arguments, `started` runs once it serves and `flood_over` when the flood is over. It prints its port, serves
# until a line comes on its standard input, stops and says so.
HANDLER_SERVER = textwrap.dedent("""
    import sys
    from tarnwick import _native as n
    {setup}
    server = n.Server(handler=handler, port=0, max_connections=4000, header_timeout_secs=1{options})
    server.start()
    {started}
    print(server.addr.rsplit(":", 1)[1], flush=True)
    sys.stdin.readline()  # the flood is over
    {flood_over}
    server.stop()
    print("stopped", flush=True)
""")

ANSWER_OK = textwrap.dedent("""
    def handler(request):
        return n.Response.text(200, "ok")
""")


class HandlerServer:
    """The child process of HANDLER_SERVER; leaving the block stops it (killed if it does not stop)."""

    def __init__(self, setup, options="", started="", flood_over="", env=None):
        self.err = tempfile.TemporaryFile()
        script = HANDLER_SERVER.format(setup=setup, options=options, started=started, flood_over=flood_over)
        self.proc = subprocess.Popen([sys.executable, "-c", script], env=env or child_env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err)
        self.out = None

    def __enter__(self):
        self.port = int(self.proc.stdout.readline() or 0)
        assert self.port, errors(self.err)
        return self

    def stop(self):
        """Asks the server to stop and waits for it: its exit code and what it printed."""
        self.out, _ = self.proc.communicate(b"\n", timeout=HANG)
        return self.proc.returncode, self.out

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.mark.parametrize("headroom", HEADROOMS)
def test_a_handler_server_survives_running_out_of_memory(headroom):
    with HandlerServer(ANSWER_OK) as server:
        outlives_the_flood(server.proc, server.port, server.err, 2000, headroom, (b"HTTP/1.1 200 OK", b"ok"))
        assert server.stop() == (0, b"stopped\n"), errors(server.err)


# A server that streams request bodies to its handler (each read whole, or chunk by chunk), flooded with large POSTs
# several times under the cap: bodies, handler calls and the handler threads' own memory run out at once.
STREAMED_BODIES = {
    "read": "total = len(request.body.read())",
    "iter_chunks": "total = sum(len(chunk) for chunk in request.body.iter_chunks())",
}
STREAM_MODE = ', request_body_mode="stream", max_request_body_bytes=1 << 20, body_timeout_secs=2'
BODY = 256 * 1024
POST = b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % BODY + b"y" * BODY


@pytest.mark.parametrize("reading, headroom", [("read", 8 << 20), ("read", 16 << 20), ("iter_chunks", 16 << 20)],
                         ids=["read-8MiB", "read-16MiB", "iter_chunks-16MiB"])
def test_a_server_streaming_request_bodies_survives_running_out_of_memory(reading, headroom):
    setup = textwrap.dedent(f"""
        def handler(request):
            if request.body is None:
                return n.Response.text(200, "ok")
            {STREAMED_BODIES[reading]}
            return n.Response.text(200, "ok %d" % total)
    """)
    with HandlerServer(setup, STREAM_MODE) as server:
        # Capped before its first request: its handler threads (and what they keep open) are made while memory
        # is short.
        idle = open_sockets(server.proc.pid)
        limit = Limited(server.proc.pid, headroom)
        for _ in range(3):
            assert not flood(server.port, 200, POST), "connections neither answered nor closed"
            assert server.proc.poll() is None, errors(server.err)
        settle(server.proc.pid, idle, open_sockets)
        limit.lift()
        assert get(server.port, b"/") == (b"HTTP/1.1 200 OK", b"ok")
        assert server.stop() == (0, b"stopped\n"), errors(server.err)


# Each accepted tunnel is echoed on one of a pool of threads made before the cap (a thread made under it may not get
# its stack).
ECHO_TUNNELS = textwrap.dedent("""
    import queue, threading
    tunnels = queue.Queue()

    def echo():
        while True:
            tunnel = tunnels.get()
            try:
                while (data := tunnel.recv()) is not None:
                    tunnel.send(data)
            except Exception:
                pass
            tunnel.close()

    for _ in range(70):
        threading.Thread(target=echo, daemon=True).start()

    def handler(request):
        if not request.has_tunnel():
            return n.Response.text(200, "ok")
        handshake, tunnel = request.take_tunnel().accept()
        tunnels.put(tunnel)
        return handshake
""")
CONNECT = b"CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"


def tunnel_flood(port, count, size):
    """Opens `count` CONNECT tunnels at once and sends `size` bytes through each that is accepted, reading its echo.
    How each ended: "echoed" (all of it came back), "refused" (an answer other than 200), "closed" (before the whole
    echo), or "stuck" (neither moved nor closed within the hang time)."""
    payload = memoryview(b"z" * size)
    unsent = {}
    state = {}
    ended = {}
    with selectors.DefaultSelector() as sel:
        try:
            connect_all(sel, port, count, CONNECT, unsent)
            state = {s: {"unsent": first, "head": b"", "echoed": None} for s, first in unsent.items()}
            deadline = time.monotonic() + HANG
            while len(ended) < count and time.monotonic() < deadline:
                for key, events in sel.select(timeout=0.1):
                    s, c = key.fileobj, state[key.fileobj]
                    if events & selectors.EVENT_READ:
                        try:
                            data = s.recv(262144)
                        except OSError:
                            data = b""
                        if c["echoed"] is None and data:
                            c["head"] += data
                            if b"\r\n\r\n" not in c["head"]:
                                continue
                            if not c["head"].startswith(b"HTTP/1.1 200 "):
                                data = b""
                                ended[s] = "refused"
                            else:
                                c["echoed"] = len(c["head"].partition(b"\r\n\r\n")[2])
                                c["unsent"] = payload
                                sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
                                continue
                        elif c["echoed"] is not None and data:
                            c["echoed"] += len(data)
                            if c["echoed"] < size:
                                continue
                            ended[s] = "echoed"
                        if not data:
                            ended.setdefault(s, "closed")
                        sel.unregister(s)
                        continue
                    if not c["unsent"]:
                        sel.modify(s, selectors.EVENT_READ)
                        continue
                    try:
                        c["unsent"] = c["unsent"][s.send(c["unsent"][:262144]):]
                    except OSError:
                        continue  # the read side tells what became of it
        finally:
            for s in unsent:
                s.close()
    outcomes = {"echoed": 0, "refused": 0, "closed": 0, "stuck": count - len(ended)}
    for how in ended.values():
        outcomes[how] += 1
    return outcomes


# Tunnels of 1 MiB each way, 200 asked for and 64 admitted, while 2,000 connections each send an unfinished head of
# ~27 KiB: every tunnel moves or closes while memory is out, and the server answers once the cap is lifted.
def test_tunnels_move_or_close_while_memory_is_out():
    with HandlerServer(ECHO_TUNNELS) as server:
        port = server.port
        assert get(port, b"/") == (b"HTTP/1.1 200 OK", b"ok")
        # The blocking pool's threads are made while memory is there.
        assert tunnel_flood(port, 64, 1024) == {"echoed": 64, "refused": 0, "closed": 0, "stuck": 0}
        idle = open_descriptors(server.proc.pid)
        limit = Limited(server.proc.pid, 4 << 20)
        unheard = []
        heads = threading.Thread(target=lambda: unheard.append(flood(port, 2000)))
        heads.start()
        try:
            time.sleep(0.3)  # the heads take the memory first
            outcomes = tunnel_flood(port, 200, 1 << 20)
        finally:
            heads.join()
        assert server.proc.poll() is None, errors(server.err)
        assert unheard == [0], "connections neither answered nor closed"
        assert outcomes["stuck"] == 0, outcomes
        settle(server.proc.pid, idle)
        limit.lift()
        assert get(port, b"/") == (b"HTTP/1.1 200 OK", b"ok")
        assert server.stop() == (0, b"stopped\n"), errors(server.err)


# The C library allocates a loaded module's thread-local block on a thread's first touch of it and ends the process
# when it cannot ("cannot allocate memory for thread-local data"): a handler thread made as memory runs out would.
# The module's block, with the C++ runtime's thread-locals in it, is part of the static block that the C library sets
# up as it makes a thread (a thread that cannot have it is not made): a thread made after the import has it before it
# touches anything of the module. Run in a fresh interpreter, which also shows that the module loads so.
THREAD_LOCAL_BLOCKS = textwrap.dedent("""
    import ctypes, os, threading
    from tarnwick import _native
    RTLD_DI_TLS_DATA = 10
    libc = ctypes.CDLL(None)
    libc.dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    held = {}

    def look():
        for name in (_native.__file__, "libstdc++.so.6"):
            try:
                handle = ctypes.CDLL(name, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)._handle
            except OSError:
                continue  # not loaded
            block = ctypes.c_void_p()
            assert libc.dlinfo(handle, RTLD_DI_TLS_DATA, ctypes.byref(block)) == 0
            held[os.path.basename(name)] = block.value is not None

    thread = threading.Thread(target=look)
    thread.start()
    thread.join()
    print(sorted(held.items()))
""")


def test_a_new_thread_has_the_modules_thread_locals_from_its_start():
    done = subprocess.run([sys.executable, "-c", THREAD_LOCAL_BLOCKS], env=child_env(), capture_output=True,
                          timeout=HANG)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stdout == b"[('_native.abi3.so', True)]\n"


# Once armed, the first allocation that the Python library makes on each thread fails, on every thread but the one
# that armed it: a handler thread made after that finds no room for its Python thread state, and only for that.
FIRST_PYTHON_ALLOCATION_FAILS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
static void *python;  /* the Python library's load address while armed */
static __thread __attribute__((tls_model("initial-exec"))) int spent;

void arm(void) {
    Dl_info info;
    spent = 1;
    if (dladdr(dlsym(RTLD_DEFAULT, "PyThreadState_New"), &info))
        __atomic_store_n(&python, info.dli_fbase, __ATOMIC_RELEASE);
}

void disarm(void) { __atomic_store_n(&python, NULL, __ATOMIC_RELEASE); }

static int fails(void *caller) {
    Dl_info info;
    void *base = __atomic_load_n(&python, __ATOMIC_ACQUIRE);
    if (!base || spent || !dladdr(caller, &info) || info.dli_fbase != base) return 0;
    return spent = 1;
}

void *malloc(size_t size) { return fails(__builtin_return_address(0)) ? NULL : __libc_malloc(size); }
void *calloc(size_t n, size_t size) { return fails(__builtin_return_address(0)) ? NULL : __libc_calloc(n, size); }
"""

# Each call blocks a little, so calls that come together get threads of their own.
SLOW_OK = textwrap.dedent("""
    import ctypes, os, time
    shim = ctypes.CDLL(os.environ["LD_PRELOAD"])

    def handler(request):
        time.sleep(0.05)
        return n.Response.text(200, "ok")
""")
CONCURRENT = 16


def status_or_close(port):
    try:
        return get(port, b"/")
    except OSError:  # reset: the process died
        return (b"", b"")


def concurrent_gets(port):
    with concurrent.futures.ThreadPoolExecutor(CONCURRENT) as pool:
        return list(pool.map(lambda _: status_or_close(port), range(CONCURRENT)))


# 3.11's PyThreadState_New goes on with the state it could not allocate; there the module only checks for room first.
@pytest.mark.skipif(sys.version_info[:2] == (3, 11),
                    reason="Python 3.11 crashes when a new thread's state finds no room; nothing can fail it safely")
def test_a_handler_thread_without_room_for_its_python_state_answers_500(tmp_path):
    cc = shutil.which("cc")
    if not cc:
        pytest.skip("no C compiler to build the allocation shim")
    source = tmp_path / "first_python_allocation_fails.c"
    source.write_text(FIRST_PYTHON_ALLOCATION_FAILS)
    shim = tmp_path / "first_python_allocation_fails.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(shim), str(source), "-ldl"], check=True)
    env = dict(child_env(), LD_PRELOAD=str(shim))
    ok, refused = (b"HTTP/1.1 200 OK", b"ok"), (b"HTTP/1.1 500 Internal Server Error", b"500 Internal Server Error\n")
    with HandlerServer(SLOW_OK, started="shim.arm()",
                       flood_over='shim.disarm(); print("disarmed", flush=True); sys.stdin.readline()',
                       env=env) as server:
        answers = concurrent_gets(server.port)
        assert server.proc.poll() is None, errors(server.err)
        assert set(answers) <= {ok, refused}, answers
        assert refused in answers  # the first handler thread, at least, was new
        server.proc.stdin.write(b"\n")
        server.proc.stdin.flush()
        assert server.proc.stdout.readline() == b"disarmed\n", errors(server.err)
        assert concurrent_gets(server.port) == [ok] * CONCURRENT
        assert server.stop() == (0, b"stopped\n"), errors(server.err)
