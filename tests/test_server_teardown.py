"""Server teardown in a child process: interpreter exit with work in flight, and stops from the server's own threads.

Each case runs a small script under every Python present (the module is abi3), so an abort, a fatal error or a hang
shows as the child's exit status or output instead of taking the test run down with it.
"""

import glob
import json
import os
import subprocess
import sys
import textwrap

import pytest

_PACKAGE_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")


def _interpreters():
    found = {}
    for path in sorted(glob.glob("/root/.pyenv/versions/3.1[0-9]*/bin/python3")):
        version = os.path.basename(os.path.dirname(os.path.dirname(path)))
        minor = ".".join(version.split(".")[:2])
        if minor in ("3.10", "3.11", "3.12", "3.13"):
            found[minor] = path
    if not found:
        found[f"{sys.version_info[0]}.{sys.version_info[1]}"] = sys.executable
    return sorted(found.items())


INTERPRETERS = _interpreters()

# Starts a handler server and a client thread that sends one request and keeps reading.
PRELUDE = textwrap.dedent("""
    import os, socket, sys, threading, time
    from tarnwick import _native as n

    started = threading.Event()

    def talk(server):
        host, port = server.addr.rsplit(":", 1)
        def client():
            try:
                with socket.create_connection((host, int(port))) as sock:
                    sock.sendall(b"GET / HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n")
                    while sock.recv(65536):
                        pass
            except OSError:
                pass
        thread = threading.Thread(target=client, daemon=True)
        thread.start()
        return thread
""")


def run_child(python, body, timeout=60):
    env = dict(os.environ, PYTHONPATH=_PACKAGE_ROOT)
    return subprocess.run([python, "-c", PRELUDE + textwrap.dedent(body)], env=env, capture_output=True,
                          timeout=timeout, text=True)


# A handler that keeps running Python code until the process ends.
RUNNING_HANDLER = """
    def handler(request):
        started.set()
        while True:
            time.sleep(0.002)

    server = n.Server(handler=handler, port=0)
    server.start()
    talk(server)
    started.wait(30)
"""

# Each script ends with `sys.exit(7)` while Python work of the server still runs.
EXIT_CASES = {
    "running handler": RUNNING_HANDLER + """
    sys.exit(7)
    """,
    "handler abandoned by force_shutdown": RUNNING_HANDLER + """
    print(server.force_shutdown(0.05))
    sys.exit(7)
    """,
    "running streamed body": """
        def chunks():
            while True:
                started.set()
                time.sleep(0.002)
                yield b"x" * 100

        def handler(request):
            return n.Response.stream(200, chunks())

        server = n.Server(handler=handler, port=0)
        server.start()
        talk(server)
        started.wait(30)
        sys.exit(7)
    """,
}


@pytest.mark.parametrize("version,python", INTERPRETERS)
@pytest.mark.parametrize("case", sorted(EXIT_CASES))
def test_interpreter_exit_with_python_work_in_flight_keeps_the_exit_status(version, python, case):
    for _ in range(2):  # the abort did not show on every run
        done = run_child(python, EXIT_CASES[case])
        assert "Fatal Python error" not in done.stderr
        assert "terminate called" not in done.stderr
        assert done.returncode == 7, done.stderr


# A handler stops its own server (stop(), wait()) or drops the last reference to it; the handler's request is
# still in flight, so the drain gives up after the grace time.
STOP_FROM_HANDLER = """
    import gc
    mode = sys.argv[1]

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    holder, seen = {}, []
    done = threading.Event()

    def handler(request):
        if mode == "stop":
            seen.append(holder["server"].stop())
        elif mode == "wait":
            seen.append(holder["server"].wait())
        else:
            del holder["server"]  # the last reference: deallocated on this thread
        seen.append(holder["server"].state if "server" in holder else "gone")
        done.set()
        return n.Response.text(200, "late")

    holder["server"] = n.Server(handler=handler, port=0, graceful_shutdown_timeout_secs=1)
    holder["server"].start()
    talk(holder["server"]).join(60)
    print(done.wait(60), seen)
    # The main thread can still stop and start (the same server, or a new one).
    server = holder.get("server") or n.Server(handler=lambda request: n.Response.text(200, "x"), port=0)
    server.stop()
    server.start()
    print(server.state)
    server.stop()
    print(server.state, server.addr)
    del server, holder
    gc.collect()
    for _ in range(3000):
        if threads() == before:
            break
        time.sleep(0.01)
    print(threads() - before)
"""


@pytest.mark.parametrize("mode,seen", [
    ("stop", "[None, 'stopped']"),
    ("wait", "['stopped', 'stopped']"),
    ("drop", "['gone']"),
])
def test_stopping_from_a_handler_completes(mode, seen):
    done = run_child(sys.executable, STOP_FROM_HANDLER.replace("sys.argv[1]", repr(mode)))
    assert "Fatal Python error" not in done.stderr
    assert (done.returncode, done.stdout.splitlines()) == (0, [f"True {seen}", "running", "stopped None", "0"]), \
        done.stderr


# A handler ends its own server with each of the four calls while other handlers are busy ("busy"), after earlier
# concurrent requests left idle handler threads behind ("idle"), or alone ("alone"). Each call returns its own
# result, the process lives, every thread of the server ends, and no ERROR event is logged: the end was asked for.
# What each client hears: an answer for what finished before the end, nothing for what a forced end or the
# teardown abandoned (the calling handler's own request outlives the drain of stop() and wait()).
EVENT_SINK = """
    import json, tempfile
    with tempfile.NamedTemporaryFile(suffix=".pem") as junk:
        junk.write(b"not a certificate")
        junk.flush()
        assert n._run_cli(["--log-format", "json", "--tls-cert", junk.name, "0", "."]) == 1
    sys.stderr.write("--\\n")
"""


def errors_logged(stderr):
    """The ERROR events a child logged after installing the event sink."""
    events = [json.loads(line) for line in stderr.split("--\n", 1)[-1].splitlines() if line.startswith("{")]
    return [(e["event"], e["message"]) for e in events if e["severity"] == "ERROR"]


ENDS_FROM_A_HANDLER = EVENT_SINK + """
    call, args, setup = CALL, ARGS, SETUP

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    holder, seen = {}, []
    busy_started = threading.Semaphore(0)
    returned = threading.Event()

    def handler(request):
        if request.path == "/busy":
            busy_started.release()
            time.sleep(0.3)
            return n.Response.text(200, "busy")
        if request.path == "/warm":
            time.sleep(0.05)
            return n.Response.text(200, "warm")
        seen.append(getattr(holder["server"], call)(*args))
        returned.set()
        return n.Response.text(200, "late")

    server = holder["server"] = n.Server(handler=handler, port=0, graceful_shutdown_timeout_secs=1)
    server.start()
    host, port = server.addr.rsplit(":", 1)

    def get(path, out):
        try:
            with socket.create_connection((host, int(port))) as sock:
                sock.settimeout(30)
                sock.sendall(b"GET " + path + b" HTTP/1.1\\r\\nHost: t\\r\\nConnection: close\\r\\n\\r\\n")
                got = b""
                while chunk := sock.recv(65536):
                    got += chunk
                out.append(got.split(b"\\r\\n", 1)[0].decode())
        except OSError as e:
            out.append(type(e).__name__)

    def clients(path, count):
        out = []
        started = [threading.Thread(target=get, args=(path, out)) for _ in range(count)]
        for t in started:
            t.start()
        return started, out

    if setup == "idle":
        warm, _ = clients(b"/warm", 8)
        for t in warm:
            t.join(30)
    busy, busy_heard = clients(b"/busy", 3 if setup == "busy" else 0)
    for _ in busy:
        busy_started.acquire(timeout=30)
    guard = threading.Timer(60, lambda: (print("still blocked", flush=True), os._exit(3)))
    guard.daemon = True
    guard.start()
    own_heard = []
    get(b"/end", own_heard)
    for t in busy:
        t.join(30)
    returned.wait(30)
    guard.cancel()
    print(seen, own_heard, sorted(set(busy_heard)), flush=True)
    server.stop()
    del server, holder
    for _ in range(3000):
        if threads() == before:
            break
        time.sleep(0.01)
    print("stopped", threads() - before)
"""

OK = "HTTP/1.1 200 OK"


@pytest.mark.parametrize("setup", ["busy", "idle", "alone"])
@pytest.mark.parametrize("call,args,result,own,busy", [
    ("stop", (), None, "", OK),
    ("wait", (), "stopped", "", OK),
    ("shutdown", (), None, OK, OK),
    ("force_shutdown", (0,), "timeout", "", ""),
    ("force_shutdown", (0.1,), "timeout", "", ""),
    ("force_shutdown", (1,), "timeout", "", OK),
])
def test_a_handler_ends_its_own_server(call, args, result, own, busy, setup):
    script = (ENDS_FROM_A_HANDLER.replace("CALL", repr(call)).replace("ARGS", repr(args))
              .replace("SETUP", repr(setup)))
    done = run_child(sys.executable, script, timeout=120)
    assert "terminate called" not in done.stderr and "Fatal Python error" not in done.stderr, done.stderr[-3000:]
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    busy_heard = [busy] if setup == "busy" else []
    assert done.stdout.splitlines() == [f"{[result]} {[own]} {busy_heard}", "stopped 0"], done.stderr[-3000:]
    assert errors_logged(done.stderr) == []


# Rounds of: a handler mid-call, and the last reference to its server dropped (in the main thread, in another thread,
# as a function's local, as part of a cycle that the collector frees). The handler is let go only once the drop has
# begun, so it cannot have answered first. Its client hears nothing (the connection closes unanswered), and no ERROR
# event is logged: the end was asked for. A race answered 500 in one round of 25 or fewer.
DROPPED_MID_CALL = EVENT_SINK + """
    import gc
    way, rounds = WAY, ROUNDS
    started = threading.Event()
    release = [threading.Event()]

    def handler(request):
        started.set()
        release[0].wait(30)
        return n.Response.text(200, "late")

    def serve_one():
        started.clear()
        release[0] = threading.Event()
        server = n.Server(handler=handler, port=0)
        server.start()
        host, port = server.addr.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
        sock.sendall(b"GET / HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n")
        started.wait(30)
        # The teardown waits for the handler's thread: it is let go meanwhile.
        threading.Timer(0.05, release[0].set).start()
        return server, sock

    def local_drop():
        server, sock = serve_one()
        return sock  # the server goes with this frame

    heard = []
    for _ in range(rounds):
        if way == "function":
            sock = local_drop()
        else:
            server, sock = serve_one()
            if way == "main":
                del server
            elif way == "thread":
                box = [server]
                del server
                t = threading.Thread(target=box.clear)
                t.start()
                t.join()
            else:
                cycle = [server]
                cycle.append(cycle)
                del server, cycle
                gc.collect()
        sock.settimeout(30)
        got = b""
        try:
            while chunk := sock.recv(65536):
                got += chunk
        except OSError:
            pass
        sock.close()
        heard.append(got.split(b"\\r\\n", 1)[0].decode())
    print(sorted(set(heard)))
"""


@pytest.mark.parametrize("way", ["main", "thread", "function", "cycle"])
def test_a_call_abandoned_by_dropping_its_server_is_not_answered(way):
    done = run_child(sys.executable, DROPPED_MID_CALL.replace("WAY", repr(way)).replace("ROUNDS", "100"), timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    assert done.stdout.strip() == "['']", done.stderr[-3000:]
    assert errors_logged(done.stderr) == []


# stop(), wait() and __exit__ whose drain times out (a handler outlives the grace time) report it with a WARN
# event and keep their return values. A command-line run that fails after installing its JSON event sink makes
# the server's events visible on stderr.
DRAIN_TIMEOUT = """
    import json, tempfile
    with tempfile.NamedTemporaryFile(suffix=".pem") as junk:
        junk.write(b"not a certificate")
        junk.flush()
        assert n._run_cli(["--log-format", "json", "--tls-cert", junk.name, "0", "."]) == 1

    release = threading.Event()

    def handler(request):
        started.set()
        release.wait(30)
        return n.Response.text(200, "x")

    def run(call):
        started.clear()
        release.clear()
        server = n.Server(handler=handler, port=0, graceful_shutdown_timeout_secs=1)
        server.start()
        talk(server)
        started.wait(30)
        threading.Timer(2.0, release.set).start()  # after the grace time; the teardown waits for this thread
        if call == "exit":
            return server.__exit__(None, None, None)
        return getattr(server, call)()

    for call in ("stop", "wait", "exit"):
        print(call, repr(run(call)), flush=True)
        sys.stderr.write("--\\n")
"""


def test_stop_reports_a_drain_that_timed_out():
    done = run_child(sys.executable, DRAIN_TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["stop None", "wait 'stopped'", "exit False"]
    runs = done.stderr.split("--\n")[:3]
    assert len(runs) == 3, done.stderr
    for run in runs:
        events = [json.loads(line) for line in run.splitlines() if line.startswith("{")]
        warnings = [(e["severity"], e["event"], e["message"]) for e in events if e["event"] == "shutdown_complete"
                    and e["severity"] == "WARN"]
        # The connection's own drain budget and the server's grace time are equally long, so either may end
        # the drain first: the WARN must follow exactly the outcome the server reported.
        outcome = [e["message"] for e in events if e["event"] == "shutdown_complete" and e["severity"] == "INFO"]
        assert len(outcome) == 1, run
        if outcome[0].startswith("shutdown complete: Clean"):
            assert warnings == [], run
        else:
            assert warnings == [("WARN", "shutdown_complete", "server stop: shutdown timed out")], run


# A tunnel's thread keeps sending while the main thread stops the server and never joins that thread: each send
# that completes the relay's waiting receive races the runtime's teardown. The crash showed in a few runs of a
# hundred, so the child repeats the round.
TUNNEL_SENDER_OUTLIVES_STOP = """
    rounds, sent = 400, []

    def keep_sending(tunnel):
        count = 0
        try:
            while True:
                tunnel.send(b"x" * 64)
                count += 1
        except ConnectionError:
            sent.append(count)

    def handler(request):
        handshake, tunnel = request.take_tunnel().accept()
        threading.Thread(target=keep_sending, args=(tunnel,), daemon=True).start()
        return handshake

    for _ in range(rounds):
        server = n.Server(handler=handler, port=0)
        server.start()
        host, port = server.addr.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
        sock.sendall(b"GET / HTTP/1.1\\r\\nHost: t\\r\\nUpgrade: shout\\r\\nConnection: upgrade\\r\\n\\r\\n")
        seen = b""
        while b"x" not in seen:  # the head, then the first relayed bytes
            seen += sock.recv(65536)
        # The client keeps reading, so the relay mostly waits for the next send when the server stops.
        reader = threading.Thread(target=lambda: [None for _ in iter(lambda: sock.recv(65536), b"")])
        reader.start()
        server.stop()
        reader.join()
        sock.close()
    for _ in range(3000):
        if len(sent) == rounds:
            break
        time.sleep(0.01)
    print(len(sent), min(sent) > 0)
"""


def test_tunnel_sender_outliving_its_stopped_server_ends_with_a_closed_tunnel():
    done = run_child(sys.executable, TUNNEL_SENDER_OUTLIVES_STOP, timeout=120)
    assert (done.returncode, done.stdout.split()) == (0, ["400", "True"]), done.stderr


# ---- waits made from outside the runtime end with it ---------------------------------------------------------------

# Rounds of: a handler server with four clients, whose handler threads (or threads they started) block in one
# waiting call, then force_shutdown(0). A forced teardown may stop the runtime before the connections' own drain
# reaches the waits, so the teardown itself must end each of them; a wait still blocked 30 s later ends the child.
BLOCKED_OVER_FORCED_SHUTDOWN = """
    import json
    call = CALL
    results = []
    entered, ended = threading.Semaphore(0), threading.Semaphore(0)

    def record(outcome):
        results.append(outcome)
        ended.release()

    def relay(tunnel):
        entered.release()
        try:
            record(repr(tunnel.recv()))
        except Exception as e:
            record(repr(e))

    def handler(request):
        try:
            if call == "tunnel recv":
                handshake, tunnel = request.take_tunnel().accept()
                threading.Thread(target=relay, args=(tunnel,), daemon=True).start()
                return handshake
            entered.release()
            if call == "wait_disconnected":
                record(repr((request.wait_disconnected(), request.cancellation_reason())))
            else:
                record(repr(request.body.read()))
        except Exception as e:
            record(repr(e))
        return n.Response.text(200, "late")

    head = {"wait_disconnected": b"GET / HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n",
            "body read": b"POST / HTTP/1.1\\r\\nHost: t\\r\\nContent-Length: 10\\r\\n\\r\\nabc",
            "tunnel recv": b"GET / HTTP/1.1\\r\\nHost: t\\r\\nUpgrade: shout\\r\\nConnection: upgrade\\r\\n\\r\\n"}[call]
    for round_ in range(ROUNDS):
        server = n.Server(handler=handler, port=0, request_body_mode="stream", max_request_body_bytes=100)
        server.start()
        host, port = server.addr.rsplit(":", 1)
        socks = [socket.create_connection((host, int(port))) for _ in range(CLIENTS)]
        for sock in socks:
            sock.sendall(head)
        for _ in socks:
            entered.acquire(timeout=30)
        server.force_shutdown(0)
        for _ in socks:
            if not ended.acquire(timeout=30):
                print("still blocked in round", round_, flush=True)
                os._exit(3)
        for sock in socks:
            sock.close()
    print(json.dumps(results))
"""


# What each wait ends with: the forced shutdown cancels each request before it aborts its connection, and a body
# read that the teardown breaks is cancelled too.
@pytest.mark.parametrize("call,outcomes", [
    ("wait_disconnected", {"(True, 'server_shutdown')"}),
    ("body read", {"RequestBodyCancelledError('body consumption cancelled')"}),
    ("tunnel recv", {"None"}),
])
def test_a_wait_blocked_over_a_forced_shutdown_ends_with_it(call, outcomes):
    script = BLOCKED_OVER_FORCED_SHUTDOWN.replace("CALL", repr(call)).replace("ROUNDS", "150").replace("CLIENTS", "4")
    done = run_child(sys.executable, script, timeout=600)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr[-3000:]
    results = json.loads(done.stdout)
    assert len(results) == 600 and set(results) <= outcomes, set(results)


# A request kept after its handler returned, and a wait on it that starts while the server runs (even rounds) or
# after the server is gone (odd rounds): both end as the server's shutdown ends a request in flight.
KEPT_REQUEST_WAIT = """
    import http.client
    mode = MODE
    kept, results = [], []

    def handler(request):
        kept.append(request)
        return n.Response.text(200, "ok")

    def wait(request):
        try:
            results.append(repr((request.wait_disconnected(), request.cancellation_reason())))
        except Exception as e:
            results.append(repr(e))
        ended.set()

    def end(servers):
        server = servers.pop()
        if mode != "drop":
            getattr(server, mode)()

    for round_ in range(ROUNDS):
        ended = threading.Event()
        servers = [n.Server(handler=handler, port=0)]  # the only reference
        servers[0].start()
        host, port = servers[0].addr.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn.request("GET", "/")
        conn.getresponse().read()
        conn.close()
        waiter = threading.Thread(target=wait, args=(kept.pop(),), daemon=True)
        if round_ % 2 == 0:
            waiter.start()
            time.sleep(0.01)  # most often asleep in the wait by now; either way it must end
            end(servers)
        else:
            end(servers)
            waiter.start()
        if not ended.wait(30):
            print("still blocked in round", round_, flush=True)
            os._exit(3)
    print(len(results), sorted(set(results)))
"""


@pytest.mark.parametrize("mode", ["stop", "force_shutdown", "drop"])
def test_a_wait_on_a_kept_request_ends_with_its_server(mode):
    done = run_child(sys.executable, KEPT_REQUEST_WAIT.replace("MODE", repr(mode)).replace("ROUNDS", "10"))
    assert (done.returncode, done.stdout.strip()) == (0, "10 [\"(True, 'server_shutdown')\"]"), done.stderr[-3000:]


# A request kept after its handler returned, looked at once while its server runs and again after the server's end.
# Nothing of the server cancels it (its exchange had ended), so whichever look comes first after the end must find
# it ended as the shutdown ends a request in flight, and the other look must agree.
KEPT_REQUEST_FIRST_LOOK = """
    import gc, http.client
    mode, first = MODE, FIRST
    kept = []

    def handler(request):
        kept.append(request)
        return n.Response.text(200, "ok")

    server = n.Server(handler=handler, port=0)
    server.start()
    host, port = server.addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    conn.request("GET", "/")
    conn.getresponse().read()
    conn.close()
    request = kept.pop()
    print(repr((request.is_disconnected(), request.cancellation_reason())))
    if mode == "drop":
        del server
        gc.collect()
    else:
        getattr(server, mode)()
    if first == "is_disconnected":
        print(repr((request.is_disconnected(), request.cancellation_reason())))
    else:
        print(repr((request.cancellation_reason(), request.is_disconnected())))
"""


@pytest.mark.parametrize("first,after", [
    ("is_disconnected", "(True, 'server_shutdown')"),
    ("cancellation_reason", "('server_shutdown', True)"),
])
@pytest.mark.parametrize("mode", ["stop", "force_shutdown", "drop"])
def test_a_kept_request_reads_as_ended_by_its_servers_end_whatever_is_asked_first(mode, first, after):
    script = KEPT_REQUEST_FIRST_LOOK.replace("MODE", repr(mode)).replace("FIRST", repr(first))
    done = run_child(sys.executable, script)
    assert (done.returncode, done.stdout.splitlines()) == (0, ["(False, None)", after]), done.stderr[-3000:]


# ---- a started server dropped without stop() -----------------------------------------------------------------------

# Rounds of: a handler server, eight keep-alive clients pipelining 256 GETs each, and after 5 ms (the requests still
# flowing) the last reference to the server dropped while it serves. The runtime must be torn down by its owner, never by one of its own threads
# that happened to hold it last.
DROPPED_WHILE_SERVING = """
    import gc

    def handler(request):
        return n.Response.text(200, "ok")

    pipelined = b"GET / HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n" * 256
    answered = 0
    for round_ in range(ROUNDS):
        server = n.Server(handler=handler, port=0)
        server.start()
        host, port = server.addr.rsplit(":", 1)
        clients = [socket.create_connection((host, int(port))) for _ in range(8)]
        for sock in clients:
            sock.sendall(pipelined)
        time.sleep(0.005)
        del server
        gc.collect()
        for sock in clients:
            sock.settimeout(5)
            try:
                answered += sock.recv(65536).count(b"HTTP/1.1 200 OK")
            except OSError:
                pass
            sock.close()
    print(answered > 0)
"""


def test_a_server_dropped_while_it_serves_is_torn_down_whole():
    done = run_child(sys.executable, DROPPED_WHILE_SERVING.replace("ROUNDS", "1500"), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "True"


# ---- the program's own use of the exit callbacks -------------------------------------------------------------------

# Clearing or running the exit callbacks early does not end the interpreter: handler calls go on being served.
EXIT_CALLBACKS_EARLY = """
    import atexit, http.client

    def handler(request):
        return n.Response.text(200, "served")

    server = n.Server(handler=handler, port=0)
    server.start()
    host, port = server.addr.rsplit(":", 1)
    atexit.EARLY()
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    conn.request("GET", "/")
    reply = conn.getresponse()
    print(reply.status, reply.read().decode())
    server.stop()
"""


@pytest.mark.parametrize("early", ["_clear", "_run_exitfuncs"])
@pytest.mark.parametrize("version,python", INTERPRETERS)
def test_exit_callbacks_cleared_or_run_early_leave_handlers_served(version, python, early):
    done = run_child(python, EXIT_CALLBACKS_EARLY.replace("EARLY", early))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "200 served"


# ---- a handler thread that waits on its own server -----------------------------------------------------------------

# A handler of the server's own pool waits without a time-out on something kept from an earlier exchange: a request
# whose exchange has ended, or a tunnel whose client sends nothing. Then the server is stopped or dropped. The end
# must release that wait before it waits for the pool's threads; a stop or drop still blocked after 60 s ends the
# child.
HANDLER_WAITS_ON_ITS_SERVER = """
    import gc
    mode, wait = MODE, WAIT
    kept, waits = [], []
    waiting = threading.Event()

    def handler(request):
        if request.path == "/keep":
            if wait == "tunnel recv":
                handshake, tunnel = request.take_tunnel().accept()
                kept.append(tunnel)
                return handshake
            kept.append(request)
            return n.Response.text(200, "kept")
        waiting.set()
        if wait == "tunnel recv":
            waits.append(repr(kept[0].recv()))
        else:
            waits.append(repr((kept[0].wait_disconnected(), kept[0].cancellation_reason())))
        return n.Response.text(200, "late")

    server = n.Server(handler=handler, port=0, graceful_shutdown_timeout_secs=1)
    server.start()
    host, port = server.addr.rsplit(":", 1)
    first = socket.create_connection((host, int(port)))
    upgrade = b"Upgrade: shout\\r\\nConnection: upgrade\\r\\n" if wait == "tunnel recv" else b"Connection: close\\r\\n"
    first.sendall(b"GET /keep HTTP/1.1\\r\\nHost: t\\r\\n" + upgrade + b"\\r\\n")
    first.recv(65536)  # the answer's head: the exchange has ended
    if wait != "tunnel recv":
        first.close()
    second = socket.create_connection((host, int(port)))
    second.sendall(b"GET /wait HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n")
    waiting.wait(30)
    time.sleep(0.05)  # asleep in the wait by now, most often
    guard = threading.Timer(60, lambda: (print("still blocked", flush=True), os._exit(3)))
    guard.daemon = True
    guard.start()
    if mode == "stop":
        server.stop()
    else:
        del server
        gc.collect()
    guard.cancel()
    print(waits)
"""


@pytest.mark.parametrize("wait,ended", [
    ("wait_disconnected", "(True, 'server_shutdown')"),
    ("tunnel recv", "None"),
])
@pytest.mark.parametrize("mode", ["stop", "drop"])
def test_a_handler_waiting_on_something_kept_does_not_hold_up_its_servers_end(mode, wait, ended):
    script = HANDLER_WAITS_ON_ITS_SERVER.replace("MODE", repr(mode)).replace("WAIT", repr(wait))
    done = run_child(sys.executable, script, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, repr([ended])), done.stdout + done.stderr[-3000:]


# ---- a body cut by the server's end never reads as whole -----------------------------------------------------------

# Rounds of: a client declares 100 body bytes and sends 10; the handler reads the body (or polls the request's
# disconnection) and the server ends under it. Each round records how the handler's read ended and what the
# request reads as once the end has returned. A race lost one round in fifty or fewer, so the child repeats it.
BODY_CUT_BY_THE_END = """
    import gc, json
    op, end = OP, END
    entered, ended = threading.Semaphore(0), threading.Semaphore(0)
    outcomes, after = [], []

    def handler(request):
        body = request.body
        try:
            if op in ("iter_chunks", "read_chunk"):
                got = 0
                chunks = body.iter_chunks() if op == "iter_chunks" else iter(body.read_chunk, None)
                for chunk in chunks:
                    got += len(chunk)
                    if got == 10:
                        entered.release()
                outcome = f"whole {got}"
            elif op == "poll":
                entered.release()
                while not request.is_disconnected():
                    time.sleep(0.001)
                outcome = "disconnected"
            else:
                entered.release()
                outcome = f"whole {len(body.read())}"
        except Exception as e:
            outcome = repr(e)
        outcomes.append(outcome)
        holder.append(request)
        ended.release()
        return n.Response.text(200, "late")

    for round_ in range(ROUNDS):
        holder = []
        servers = [n.Server(handler=handler, port=0, request_body_mode="stream", max_request_body_bytes=100,
                            graceful_shutdown_timeout_secs=1)]
        servers[0].start()
        host, port = servers[0].addr.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
        sock.sendall(b"POST / HTTP/1.1\\r\\nHost: t\\r\\nContent-Length: 100\\r\\n\\r\\n" + b"x" * 10)
        if not entered.acquire(timeout=30):
            print("never entered", flush=True)
            os._exit(3)
        if op in ("read", "poll"):
            time.sleep(0.002)  # most often in the wait by now
        server = servers.pop()
        guard = threading.Timer(60, lambda: (print("end still blocked", flush=True), os._exit(3)))
        guard.daemon = True
        guard.start()
        if end == "drop":
            del server
            gc.collect()
        else:
            getattr(server, end)(*([0] if end == "force_shutdown" else []))
        guard.cancel()
        if not ended.acquire(timeout=30):
            print("still blocked in round", round_, flush=True)
            os._exit(3)
        after.append(repr((holder[0].is_disconnected(), holder[0].cancellation_reason())))
        sock.close()
    print(json.dumps([outcomes, after]))
"""

CANCELLED = "RequestBodyCancelledError('body consumption cancelled')"


@pytest.mark.parametrize("end", ["force_shutdown", "drop", "stop"])
@pytest.mark.parametrize("op", ["iter_chunks", "read", "read_chunk", "poll"])
def test_a_body_cut_by_the_servers_end_never_reads_as_whole(op, end):
    rounds = 40 if end == "stop" else 150
    script = BODY_CUT_BY_THE_END.replace("OP", repr(op)).replace("END", repr(end)).replace("ROUNDS", str(rounds))
    done = run_child(sys.executable, script, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    outcomes, after = json.loads(done.stdout)
    expected = "disconnected" if op == "poll" else CANCELLED
    assert {o: outcomes.count(o) for o in set(outcomes)} == {expected: rounds}
    assert {a: after.count(a) for a in set(after)} == {"(True, 'server_shutdown')": rounds}


# A request kept past its server's end, its body never read: every read of it raises the body's cancellation.
KEPT_BODY_READ = """
    import gc, json
    kept = []

    def handler(request):
        kept.append(request)
        return n.Response.text(200, "kept")

    results = []
    for end in ("stop", "force_shutdown", "drop"):
        for op in ("read", "read_chunk", "iter_chunks"):
            server = n.Server(handler=handler, port=0, request_body_mode="stream", max_request_body_bytes=100)
            server.start()
            host, port = server.addr.rsplit(":", 1)
            sock = socket.create_connection((host, int(port)))
            sock.sendall(b"POST / HTTP/1.1\\r\\nHost: t\\r\\nContent-Length: 100\\r\\n\\r\\n" + b"x" * 10)
            sock.recv(65536)
            if end == "drop":
                del server
                gc.collect()
            else:
                getattr(server, end)()
            request = kept.pop()
            try:
                body = request.body
                got = list(body.iter_chunks()) if op == "iter_chunks" else getattr(body, op)()
                outcome = f"whole {got!r}"
            except Exception as e:
                outcome = repr(e)
            results.append([end, op, outcome, request.is_disconnected(), request.cancellation_reason()])
            sock.close()
    print(json.dumps(results))
"""


def test_a_body_kept_past_its_servers_end_reads_as_cancelled():
    done = run_child(sys.executable, KEPT_BODY_READ)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    for end, op, outcome, disconnected, reason in json.loads(done.stdout):
        assert (end, op, outcome, disconnected, reason) == (end, op, CANCELLED, True, "server_shutdown")
