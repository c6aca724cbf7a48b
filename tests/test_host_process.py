"""The module inside someone else's program: it leaves the allocator's settings to the program, a stop made from
the program's own exit callbacks is a whole stop, and a forked child neither hangs on nor touches its parent's server.

Each case runs a small script in a child process (under every Python present where the interpreter's own exit or
fork handling matters), so a hang shows as a time-out and an abort as an exit status.
"""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from test_server_teardown import INTERPRETERS

_PACKAGE_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")


def run_script(body, python=sys.executable, timeout=60):
    env = dict(os.environ, PYTHONPATH=_PACKAGE_ROOT)
    done = subprocess.run([python, "-c", textwrap.dedent(body)], env=env, capture_output=True,
                          timeout=timeout, text=True)
    assert "Fatal Python error" not in done.stderr
    return done


def native_module_path():
    import tarnwick._native

    return tarnwick._native.__file__


# ---- the allocator -----------------------------------------------------------------------------------------------

def test_the_module_does_not_link_the_allocators_tuning_calls():
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("nm is not installed")
    listed = subprocess.run([nm, "-D", "--undefined-only", native_module_path()], capture_output=True, text=True,
                            check=True).stdout
    imported = {line.split()[-1].split("@")[0] for line in listed.splitlines() if line.strip()}
    assert sorted(imported & {"mallopt", "malloc_trim"}) == []


# The program sets its own mmap threshold (64 KiB), then serves a few 64 KiB echoes: a 256 KiB block must still be
# mapped on its own, which glibc counts in mallinfo2's hblks.
OWN_MMAP_THRESHOLD = """
    import ctypes, http.client
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        print("no mallinfo2")
        raise SystemExit(0)

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]

    libc.mallinfo2.restype = MallInfo2
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    M_MMAP_THRESHOLD = -3
    assert libc.mallopt(M_MMAP_THRESHOLD, 64 * 1024) == 1

    def mapped_on_its_own(size):
        before = libc.mallinfo2().hblks
        block = libc.malloc(size)
        mapped = libc.mallinfo2().hblks - before
        libc.free(block)
        return mapped == 1

    assert mapped_on_its_own(256 * 1024)
    from tarnwick import _native as n

    server = n.Server(handler=lambda request: n.Response.bytes(200, request.body.read()), port=0,
                      request_body_mode="buffer", max_request_body_bytes=1 << 20)
    server.start()
    host, port = server.addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    for _ in range(4):
        conn.request("POST", "/echo", body=b"x" * 65536)
        assert len(conn.getresponse().read()) == 65536
    conn.close()
    server.stop()
    print(mapped_on_its_own(256 * 1024))
"""


def test_the_programs_own_malloc_settings_stay_in_force():
    done = run_script(OWN_MMAP_THRESHOLD)
    assert done.returncode == 0, done.stderr
    if done.stdout.strip() == "no mallinfo2":
        pytest.skip("the C library has no mallinfo2")
    assert done.stdout.split() == ["True"]


# ---- a stop from the program's exit callbacks --------------------------------------------------------------------

# The program registers its exit callback before it imports the module. The callback stops a server while a streamed
# response is in flight (its iterator waits for the gate) and a call waits in the queue (the one callback permit is
# held by a handler that waits for the gate too).
STOP_AT_EXIT = """
    import atexit, http.client, json, socket, threading

    gate = threading.Event()
    blocked = threading.Event()
    got = {}

    def stop_at_exit():
        gate.set()
        server.stop()
        for thread in readers:
            thread.join(30)
        print(json.dumps(got, sort_keys=True))

    atexit.register(stop_at_exit)
    from tarnwick import _native as n

    def chunks():
        yield b"first;"
        gate.wait(30)
        for _ in range(5):
            yield b"more;"

    def handler(request):
        if request.path == "/stream":
            return n.Response.stream(200, chunks())
        if request.path == "/block":
            blocked.set()
            gate.wait(30)
            return n.Response.text(200, "unblocked")
        return n.Response.bytes(200, request.body.read())

    server = n.Server(handler=handler, port=0, max_python_callbacks=1, request_body_mode="buffer",
                      max_request_body_bytes=1024)
    server.start()
    host, port = server.addr.rsplit(":", 1)
    port = int(port)

    def in_thread(name, read):
        def run():
            try:
                got[name] = read()
            except Exception as e:
                got[name] = f"{type(e).__name__}: {e}"
        # Daemons: the interpreter joins other threads before it runs the exit callbacks.
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    stream = http.client.HTTPConnection(host, port, timeout=30)
    stream.request("GET", "/stream")
    streamed = stream.getresponse()
    first = streamed.read(6)

    block = http.client.HTTPConnection(host, port, timeout=30)
    block.request("GET", "/block")
    assert blocked.wait(30)

    # The queued call: its body is taken (100 Continue came) while the only permit is held.
    queued = socket.create_connection((host, port), timeout=30)
    queued.sendall(b"POST /queued HTTP/1.1\\r\\nHost: t\\r\\nContent-Length: 5\\r\\nExpect: 100-continue\\r\\n\\r\\n")
    interim = b""
    while not interim.endswith(b"\\r\\n\\r\\n"):
        interim += queued.recv(1)
    queued.sendall(b"hello")

    def read_queued():
        answer = b""
        while not answer.endswith(b"hello"):
            more = queued.recv(65536)
            if not more:
                break
            answer += more
        return [interim.split(b"\\r\\n")[0].decode(), answer.split(b"\\r\\n")[0].decode(), answer.endswith(b"hello")]

    readers = [
        in_thread("stream", lambda: (first + streamed.read()).decode()),
        in_thread("block", lambda: block.getresponse().read().decode()),
        in_thread("queued", read_queued),
    ]
"""


@pytest.mark.parametrize("version,python", INTERPRETERS)
def test_a_stop_from_an_exit_callback_registered_before_the_import_is_whole(version, python):
    done = run_script(STOP_AT_EXIT, python)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        '{"block": "unblocked", "queued": ["HTTP/1.1 100 Continue", "HTTP/1.1 200 OK", true], '
        '"stream": "first;more;more;more;more;more;"}'), done.stderr


# ---- fork ----------------------------------------------------------------------------------------------------------

# A child forked while two servers run drops one, stops, waits for and force-shuts the other, starts that object again
# on its own and reports through a pipe. The parent kills a child that does not report in time; both of its servers
# still answer.
FORK = """
    import http.client, json, os, select, signal

    from tarnwick import _native as n

    def get(addr):
        host, port = addr.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn.request("GET", "/")
        answer = conn.getresponse().read().decode()
        conn.close()
        return answer

    def pid_handler(request):
        return n.Response.text(200, str(os.getpid()))

    server, spare = n.Server(handler=pid_handler, port=0), n.Server(handler=pid_handler, port=0)
    server.start()
    spare.start()
    parent_addr = server.addr
    assert get(parent_addr) == str(os.getpid())

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        del spare  # dropped untouched: the parent's runtime is neither joined nor torn down here
        report = {"calls": [server.stop(), server.wait(), server.force_shutdown(0.5)],
                  "state": server.state, "addr": server.addr, "repr": repr(server)}
        server.start()
        report["own"] = get(server.addr) == str(os.getpid()) and server.addr != parent_addr
        server.stop()
        os.write(write_end, json.dumps(report).encode())
        del server
        os._exit(0)

    os.close(write_end)
    ready, _, _ = select.select([read_end], [], [], 30)
    if not ready:
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    print(os.read(read_end, 65536).decode() if ready else "child hung")
    print(server.state, spare.state, get(parent_addr) == str(os.getpid()), get(spare.addr) == str(os.getpid()))
    server.stop()
    spare.stop()
"""


@pytest.mark.parametrize("version,python", INTERPRETERS)
def test_a_forked_child_leaves_the_parents_server_alone(version, python):
    done = run_script(FORK, python)
    assert done.returncode == 0, done.stderr
    report, parent = done.stdout.splitlines()
    assert report == ('{"calls": [null, "stopped", "clean"], "state": "stopped", "addr": null, '
                      '"repr": "<Server not started>", "own": true}'), done.stderr
    assert parent == "running running True True"
