"""What the handler server's memory does after large answers, and over a soak.

  stall: clients that ask for large `Response.bytes` answers (1-16 MiB), read
         100 bytes and stop reading, until the write time-out cuts them; the
         server's RSS before, at its peak and after every connection is gone,
         for a few rounds.
  soak:  keep-alive clients mixing bytes, text and streamed answers and
         2 MiB POSTs against a stream-mode server; RSS sampled as it runs.
  streams: keep-alive clients fetching streamed answers (`Response.stream`)
         of --chunks chunks of --chunk-size bytes for --seconds; the
         server's peak RSS, and its RSS --settle seconds after they left.

The server runs in a child process (the environment given with --env is its
own: the C library's malloc variables are tried that way). Besides RSS the
child reports the C library's own counts (mallinfo2: bytes in use, bytes
freed but kept, its arenas) and, with --trace, the bytes Python allocated
that are still alive (tracemalloc): what is still in use after the clients
are gone is a leak, what is freed but kept is the allocator's retention.
At the end --call makes one call into the module (which releases the
references that threads without the interpreter lock let go of), and
--trim asks the allocator to give back what it keeps (malloc_trim(0), in
this child only) to show how much of the RSS was retention.

  python bench/memory.py stall [--use-tls] [--clients 300] [--rounds 2]
  python bench/memory.py soak [--clients 64] [--seconds 210] [--every 30]
  python bench/memory.py streams [--clients 128] [--chunks 64] [--chunk-size 65536] [--seconds 20]
  (all take --env NAME=VALUE ..., --server-cpus LIST (the server child
  pinned with taskset), --trace, --call, --trim, and --python-path DIR to
  measure another build of the package)
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import random
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
MIB = 1 << 20
WRITE_TIMEOUT_SECS = 3


# ---------------------------------------------------------------- the server child


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def _libc():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _Mallinfo2
    libc.malloc_trim.argtypes = [ctypes.c_size_t]
    return libc


def _arenas(libc) -> int:
    """The allocator's arena count, from malloc_info's report."""
    with tempfile.NamedTemporaryFile("r") as f:
        libc.fopen.restype = ctypes.c_void_p
        libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
        libc.fclose.argtypes = [ctypes.c_void_p]
        fp = libc.fopen(f.name.encode(), b"w")
        libc.malloc_info(0, fp)
        libc.fclose(fp)
        return len(re.findall(r"<heap nr=", f.read()))


def _status(pid: int | str = "self") -> dict[str, int]:
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM", "RssAnon", "Threads"):
            out[key] = int(value.split()[0])
    return out


def _stats(libc, tracing: bool) -> dict:
    import gc
    import tracemalloc

    st = _status()
    mi = libc.mallinfo2()
    out = {
        "rss": st["VmRSS"] / 1024, "hwm": st["VmHWM"] / 1024, "threads": st["Threads"],
        # Bytes handed out and not freed: small chunks in the heaps plus mapped ones.
        "in_use": (mi.uordblks + mi.hblkhd) / MIB,
        "mapped_in_use": mi.hblkhd / MIB,
        # Freed into the heaps and kept there (some of it given back with madvise).
        "free_kept": mi.fordblks / MIB,
        "heaps": (mi.arena) / MIB,
        "arenas": _arenas(libc),
        "fds": len(os.listdir("/proc/self/fd")),
        "gc_objects": len(gc.get_objects()),
    }
    if tracing:
        out["py_traced"] = tracemalloc.get_traced_memory()[0] / MIB
    return out


def serve(args) -> None:
    from tarnwick import _native

    libc = _libc()
    if args.trace:
        import tracemalloc
        tracemalloc.start()
    big = os.urandom(16 * MIB)

    def handler(request):
        path = request.path
        if path.startswith("/bytes/"):
            # A new object each time (a slice copies), as an application makes one.
            return _native.Response.bytes(200, big[: int(path[7:])])
        if path.startswith("/text/"):
            return _native.Response.text(200, "t" * int(path[6:]))
        if path.startswith("/stream/"):
            n = int(path[8:])
            return _native.Response.stream(200, (big[i: i + 65536] for i in range(0, n, 65536)))
        if path.startswith("/chunks/"):
            count, size = (int(part) for part in path[8:].split("/"))
            return _native.Response.stream(200, (big[i * size: (i + 1) * size] for i in range(count)))
        if path == "/echo":
            body = request.body
            total = 0
            for chunk in body.iter_chunks():
                total += len(chunk)
            return _native.Response.text(200, str(total))
        return _native.Response.empty(404)

    kwargs = dict(handler=handler, port=0, max_connections=4096, max_in_flight_requests=4096,
                  response_write_timeout_secs=WRITE_TIMEOUT_SECS, max_python_callbacks=8)
    if args.mode == "soak":
        kwargs.update(request_body_mode="stream", max_request_body_bytes=4 * MIB)
    if args.tls:
        kwargs.update(tls_certfile=args.tls[0], tls_keyfile=args.tls[1])
    server = _native.Server(**kwargs)
    server.start()
    print(json.dumps({"addr": server.addr}), flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "stats":
            print(json.dumps(_stats(libc, args.trace)), flush=True)
        elif cmd == "call":
            server.state  # any call into the module releases references dropped off the lock
            print(json.dumps(_stats(libc, args.trace)), flush=True)
        elif cmd == "trim":
            libc.malloc_trim(0)
            print(json.dumps(_stats(libc, args.trace)), flush=True)
        elif cmd == "quit":
            break
    server.stop()


# ---------------------------------------------------------------- the clients


class Child:
    def __init__(self, args, extra: list[str]):
        env = dict(os.environ, PYTHONPATH=args.python_path)
        for item in args.env:
            name, _, value = item.partition("=")
            env[name] = value
        pin = ["taskset", "-c", args.server_cpus] if args.server_cpus else []
        self.proc = subprocess.Popen([*pin, sys.executable, __file__, "--serve", *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        host, _, port = json.loads(self.proc.stdout.readline())["addr"].rpartition(":")
        self.addr = (host, int(port))

    def ask(self, cmd: str) -> dict:
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def reset_peak(self) -> None:
        Path(f"/proc/{self.proc.pid}/clear_refs").write_text("5")

    def sockets(self) -> int:
        n = 0
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                n += os.readlink(f"/proc/{self.proc.pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return n

    def close(self) -> None:
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(30)


def _connect(addr, tls_ctx, rcvbuf: int | None = None):
    s = socket.create_connection(addr)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if tls_ctx:
        s = tls_ctx.wrap_socket(s, server_hostname="localhost")
    return s


def _stalled_client(addr, tls_ctx, size: int, hold: threading.Event, errors: list) -> None:
    try:
        s = _connect(addr, tls_ctx, rcvbuf=8192)  # stalls soon after the reads stop
        s.sendall(f"GET /bytes/{size} HTTP/1.1\r\nhost: x\r\n\r\n".encode())
        got = b""
        while len(got) < 100:
            chunk = s.recv(100 - len(got))
            if not chunk:
                raise ConnectionError("closed before 100 bytes")
            got += chunk
        hold.wait()  # reads nothing more until the round ends
        s.close()
    except Exception as e:  # noqa: BLE001 - counted, reported
        errors.append(repr(e))


def _fmt(s: dict) -> str:
    keys = ("rss", "in_use", "free_kept", "heaps", "arenas", "threads", "py_traced")
    return " ".join(f"{k}={s[k]:.0f}" if isinstance(s[k], float) else f"{k}={s[k]}" for k in keys if k in s)


def stall(args, child: Child, tls_ctx) -> None:
    base_sockets = child.sockets()
    before = child.ask("stats")
    print(f"before     {_fmt(before)}")
    rng = random.Random(53)
    for r in range(args.rounds):
        child.reset_peak()
        hold, errors = threading.Event(), []
        sizes = [rng.randint(1, 16) * MIB - rng.randint(0, 4096) for _ in range(args.clients)]
        threads = [threading.Thread(target=_stalled_client, args=(child.addr, tls_ctx, n, hold, errors))
                   for n in sizes]
        for t in threads:
            t.start()
        # The server cuts each stalled write after the write time-out; answers
        # that fit in the kernel's buffers were written whole and wait as idle
        # keep-alive connections: the clients let go of those.
        start = time.monotonic()
        time.sleep(3 * WRITE_TIMEOUT_SECS)
        seen, steady = None, 0
        while steady < 4 and time.monotonic() - start < 60:
            left = child.sockets() - base_sockets
            steady = steady + 1 if left == seen else 0
            seen = left
            if args.verbose:
                print(f"  {time.monotonic() - start:4.1f}s {left} open", flush=True)
            time.sleep(0.5)
        cut_after = time.monotonic() - start
        hold.set()
        for t in threads:
            t.join()
        while child.sockets() > base_sockets and time.monotonic() - start < 90:
            time.sleep(0.1)
        time.sleep(args.settle)
        after = child.ask("stats")
        print(f"round {r + 1}    peak={after['hwm']:.0f} MiB  {seen} written whole, the rest cut within "
              f"{cut_after:.1f}s ({sum(sizes) / MIB:.0f} MiB asked, {len(errors)} client errors)")
        print(f"  after    {_fmt(after)}")
        if errors:
            print("  errors:", sorted(set(errors))[:3])
    if args.call:
        print(f"called     {_fmt(child.ask('call'))}")
    if args.trim:
        print(f"trimmed    {_fmt(child.ask('trim'))}")


def _soak_client(addr, tls_ctx, seed: int, stop: threading.Event, counts: list, errors: list) -> None:
    rng = random.Random(seed)
    post = os.urandom(2 * MIB)
    s = None
    while not stop.is_set():
        try:
            if s is None:
                s = _connect(addr, tls_ctx)
                f = s.makefile("rb")
            kind = rng.choices(("bytes", "text", "stream", "post"), (4, 4, 2, 1))[0]
            if kind == "post":
                s.sendall(b"POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: %d\r\n\r\n" % len(post) + post)
            else:
                n = rng.choices((100, 4096, 65536, 300_000, 1_500_000), (8, 8, 4, 2, 1))[0]
                s.sendall(f"GET /{kind}/{n} HTTP/1.1\r\nhost: x\r\n\r\n".encode())
            _read_response(f)
            counts[0] += 1
        except Exception as e:  # noqa: BLE001 - counted, reported
            errors.append(repr(e))
            s = None
    if s is not None:
        s.close()


def _read_response(f) -> None:
    head = {}
    status = f.readline()
    if not status:
        raise ConnectionError("closed")
    while (line := f.readline()) not in (b"\r\n", b""):
        k, _, v = line.decode().partition(":")
        head[k.strip().lower()] = v.strip()
    if "content-length" in head:
        f.read(int(head["content-length"]))
    elif head.get("transfer-encoding") == "chunked":
        while True:
            n = int(f.readline().split(b";")[0], 16)
            f.read(n + 2)
            if n == 0:
                break


def soak(args, child: Child, tls_ctx) -> None:
    print(f"before     {_fmt(child.ask('stats'))}")
    stop, counts, errors = threading.Event(), [0], []
    threads = [threading.Thread(target=_soak_client, args=(child.addr, tls_ctx, i, stop, counts, errors))
               for i in range(args.clients)]
    for t in threads:
        t.start()
    start = time.monotonic()
    while (elapsed := time.monotonic() - start) < args.seconds:
        time.sleep(min(args.every, args.seconds - elapsed))
        print(f"{time.monotonic() - start:5.0f}s {counts[0]:8d} req  {_fmt(child.ask('stats'))}", flush=True)
    stop.set()
    for t in threads:
        t.join()
    time.sleep(args.settle)
    # A connection lives for connection_total_timeout_secs (60 by default):
    # each client then sees it closed and connects again.
    print(f"after      {_fmt(child.ask('stats'))}  ({counts[0]} requests, {len(errors)} reconnections)")
    if errors:
        print("  on:", sorted(set(errors))[:3])
    if args.trim:
        print(f"trimmed    {_fmt(child.ask('trim'))}")


def _streams_client(addr, path: bytes, stop: threading.Event, counts: list, errors: list) -> None:
    s = _connect(addr, None)
    f = s.makefile("rb")
    try:
        while not stop.is_set():
            s.sendall(b"GET " + path + b" HTTP/1.1\r\nhost: x\r\n\r\n")
            _read_response(f)
            counts[0] += 1
    except Exception as e:  # noqa: BLE001 - counted, reported
        errors.append(repr(e))
    finally:
        s.close()


def streams(args, child: Child) -> None:
    print(f"before     {_fmt(child.ask('stats'))}")
    child.reset_peak()
    path = f"/chunks/{args.chunks}/{args.chunk_size}".encode()
    stop, counts, errors = threading.Event(), [0], []
    threads = [threading.Thread(target=_streams_client, args=(child.addr, path, stop, counts, errors))
               for _ in range(args.clients)]
    for t in threads:
        t.start()
    time.sleep(args.seconds)
    peak = child.ask("stats")["hwm"]
    stop.set()
    for t in threads:
        t.join()
    time.sleep(args.settle)
    after = child.ask("stats")
    print(f"{args.clients} clients, {args.chunks} chunks of {args.chunk_size} bytes, {args.seconds}s: "
          f"{counts[0]} responses, {len(errors)} client errors, peak={peak:.0f} MiB")
    print(f"after {args.settle:.0f}s  {_fmt(after)}")
    if errors:
        print("  errors:", sorted(set(errors))[:3])
    if args.trim:
        print(f"trimmed    {_fmt(child.ask('trim'))}")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=("stall", "soak", "streams"))
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--tls", nargs=2, help=argparse.SUPPRESS)
    p.add_argument("--use-tls", action="store_true", help="serve TLS (a throwaway self-signed certificate)")
    p.add_argument("--clients", type=int)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--seconds", type=int, help="soak: 210, streams: 20")
    p.add_argument("--every", type=int, default=30)
    p.add_argument("--chunks", type=int, default=64)
    p.add_argument("--chunk-size", type=int, default=65536)
    p.add_argument("--server-cpus", help="taskset CPU list for the server child")
    p.add_argument("--settle", type=float, default=2.0)
    p.add_argument("--python-path", default=str(PROJECT / "python"), help="where the tarnwick package to measure is")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    p.add_argument("--trace", action="store_true", help="count Python's live allocations (tracemalloc)")
    p.add_argument("--call", action="store_true", help="call into the module at the end, then measure again")
    p.add_argument("--trim", action="store_true", help="ask the allocator to give back what it keeps, at the end")
    args = p.parse_args()
    if args.serve:
        serve(args)
        return
    extra = [args.mode] + (["--trace"] if args.trace else [])
    tls_ctx = None
    with tempfile.TemporaryDirectory() as d:
        if args.use_tls:
            cert, key = f"{d}/cert.pem", f"{d}/key.pem"
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                           check=True, capture_output=True)
            extra += ["--tls", cert, key]
            tls_ctx = ssl.create_default_context()
            tls_ctx.check_hostname = False
            tls_ctx.verify_mode = ssl.CERT_NONE
        child = Child(args, extra)
        print(f"{args.mode}: {os.cpu_count()} cores, env {' '.join(args.env) or '(none)'}, "
              f"{'TLS' if args.use_tls else 'plain'}")
        try:
            if args.mode == "stall":
                args.clients = args.clients or 300
                stall(args, child, tls_ctx)
            elif args.mode == "streams":
                args.clients = args.clients or 128
                args.seconds = args.seconds or 20
                streams(args, child)
            else:
                args.clients = args.clients or 64
                args.seconds = args.seconds or 210
                soak(args, child, tls_ctx)
        finally:
            child.close()


if __name__ == "__main__":
    main()
