"""`make bench`: tarnwick against nginx and granian, side by side, with wrk.

Starts every server once (tarnwick's command line for files, tarnwick's Python
handler server, nginx with one worker, granian with one worker in its default
form and with `--runtime-threads 2 --blocking-threads 1`), then runs each
scenario against each server that serves it, interleaved, for several rounds,
and prints the medians with each server's ratio to the best peer. Under the
1,024-connection load a probe also opens a new connection every 20 ms and
times its first answer ("new p99": how long a newcomer waits under load).

Servers are pinned to one set of cores and wrk to another when the machine has
at least four: for the request-rate scenarios wrk gets a quarter of the cores
and two threads, for the MB/s scenarios (1 MiB files) three quarters of them
and a thread on each, since there reading the bytes costs the client more than
sending them costs the server. Every run records wrk's CPU time against the
cores its threads can use; the table marks a run whose client used 90% or more
of them as client-bound (its figures measure wrk, not the server).
Settings come from the environment (the Makefile passes them):
  BENCH_ROUNDS (3), BENCH_SECONDS (3), BENCH_CONNECTIONS (32), BENCH_THREADS
  (wrk threads for every scenario; by default 2, and one per wrk core for the
  MB/s scenarios), BENCH_IDLE_CONNECTIONS (1000), BENCH_SCENARIOS and
  BENCH_SERVERS (comma lists of names to run; all by default),
  BENCH_SERVER_CPUS and BENCH_WRK_CPUS (taskset lists, e.g. "0-5" and "6-7",
  used for every scenario when given), BENCH_SETTLE (4: seconds of rest
  before each run, so that no run pays for the memory the run before it freed),
  BENCH_MAX_STEAL (1.0: the share of the machine's CPU time, in percent, that
  its host may take during a run, as steal, before the run is measured again)
  and BENCH_STEAL_RETRIES (2: how many times one run is measured again).
"""

from __future__ import annotations

import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

BENCH = Path(__file__).resolve().parent
PROJECT = BENCH.parent
PYTHON = sys.executable


def env_int(name: str, default: int) -> int:
    return int(os.environ.get(name) or default)


ROUNDS = env_int("BENCH_ROUNDS", 3)
SECONDS = env_int("BENCH_SECONDS", 3)
CONNECTIONS = env_int("BENCH_CONNECTIONS", 32)
IDLE_CONNECTIONS = env_int("BENCH_IDLE_CONNECTIONS", 1000)
# On a virtual machine that hands freed pages back to its host, the run after
# one that freed much memory (the echo runs, the idle test) slows down while
# the guest reports those pages and takes them back: up to 40% for one run,
# on whichever server comes next. A rest before each run lets that pass.
SETTLE = float(os.environ.get("BENCH_SETTLE") or 4)
# On a shared host the hypervisor runs other guests on this machine's cores
# ("steal"): a run it stalls measures the host, not the servers, and with
# interleaved rounds it lands on whichever server ran then. Such a run is
# measured again, a bounded number of times; one still disturbed is kept and
# counted in the table's note.
MAX_STEAL_PCT = float(os.environ.get("BENCH_MAX_STEAL") or 1.0)
STEAL_RETRIES = env_int("BENCH_STEAL_RETRIES", 2)
MANY_CONNECTIONS = 1024
# The new-connection probe: one newcomer per interval while the load runs.
PROBE_INTERVAL = 0.02


# A client that used this share of the CPU it may have could not ask faster:
# the run's figures measure wrk, not the server.
CLIENT_BOUND_PCT = 90.0
# wrk's threads for the request-rate scenarios: one per core it gets on eight.
RATE_THREADS = 2


def cpu_list(text: str) -> list[int]:
    """The cores of a taskset list such as "0-3,6"."""
    cores = []
    for part in text.split(","):
        lo, _, hi = part.strip().partition("-")
        cores.extend(range(int(lo), int(hi or lo) + 1))
    return cores


@dataclass(frozen=True)
class Layout:
    """Where the servers and wrk run during a scenario, and with how many wrk threads."""

    threads: int
    server_cpus: str | None
    wrk_cpus: str | None
    cores: int  # the machine's cores, for wrk when it is not pinned

    @property
    def client_cores(self) -> int:
        """How many cores wrk's threads can keep busy at once: all the CPU it may have."""
        cores = len(cpu_list(self.wrk_cpus)) if self.wrk_cpus else self.cores
        return max(1, min(self.threads, cores))

    def describe(self) -> str:
        return f"wrk -t{self.threads} on cpus {self.wrk_cpus or 'any'}, servers on cpus {self.server_cpus or 'any'}"


def layouts(cpus: list[int], env: dict[str, str], taskset: bool) -> tuple[Layout, Layout]:
    """The layouts of the request-rate scenarios and of the MB/s scenarios.

    By default wrk gets a quarter of the cores (two of eight) and two threads for
    request rates, and three quarters (six of eight) with a thread on each for
    MB/s: a 1 MiB answer costs the client, which copies every byte out of the
    kernel 8 KiB at a time, as much CPU as the server that sends it or more,
    while each static server runs one thread (one nginx worker, the command
    line's one thread), which two cores hold with its share of the kernel's
    work. Cores or threads given in the environment hold for every scenario."""
    server, client = env.get("BENCH_SERVER_CPUS") or None, env.get("BENCH_WRK_CPUS") or None
    if server or client or len(cpus) < 4 or not taskset:
        rate = bulk = (server, client)
    else:
        def split(wrk_share: int) -> tuple[str, str]:
            at = len(cpus) - wrk_share
            return ",".join(map(str, cpus[:at])), ",".join(map(str, cpus[at:]))

        rate, bulk = split(max(1, len(cpus) // 4)), split(len(cpus) * 3 // 4)
    threads = int(env["BENCH_THREADS"]) if env.get("BENCH_THREADS") else None
    bulk_threads = threads or (len(cpu_list(bulk[1])) if bulk[1] else RATE_THREADS)
    return Layout(threads or RATE_THREADS, *rate, len(cpus)), Layout(bulk_threads, *bulk, len(cpus))


RATE, BULK = layouts(sorted(os.sched_getaffinity(0)), dict(os.environ), shutil.which("taskset") is not None)


def client_pct(cpu_seconds: float, wall_seconds: float, cores: int) -> float:
    """The client's CPU time as a share of what its cores could give over the run."""
    return 100 * cpu_seconds / max(1e-9, wall_seconds * cores)


def pinned(cpus: str | None, argv: list[str]) -> list[str]:
    return ["taskset", "-c", cpus, *argv] if cpus else argv


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- process accounting: CPU seconds and resident memory of a server's process tree


def tree(pid: int) -> list[int]:
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                children = Path(f"/proc/{p}/task/{task}/children").read_text().split()
                todo.extend(int(c) for c in children)
        except OSError:
            pass
    return out


def cpu_seconds(pid: int) -> float:
    total = 0
    for p in tree(pid):
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def rss_kib(pid: int) -> int:
    total = 0
    for p in tree(pid):
        try:
            for line in Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


# ---- servers


@dataclass
class Server:
    name: str
    kind: str  # "static" or "handler"
    argv: list[str]
    port: int
    env: dict[str, str] = field(default_factory=dict)
    proc: subprocess.Popen | None = None
    cpus: str | None = None  # the cores it runs on

    def start(self, log: Path, cpus: str | None) -> None:
        self.cpus = cpus
        self.proc = subprocess.Popen(
            pinned(cpus, self.argv),
            cwd=PROJECT,
            env={**os.environ, **self.env},
            stdin=subprocess.DEVNULL,
            stdout=log.open("wb"),
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )

    def wait_ready(self, path: str) -> None:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit(f"bench: {self.name} exited with {self.proc.returncode} at start")
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=1).read()
                return
            except urllib.error.HTTPError:
                return
            except OSError:
                time.sleep(0.1)
        raise SystemExit(f"bench: {self.name} did not answer on port {self.port}")

    def pin(self, cpus: str | None) -> None:
        """Moves every thread of the server onto these cores, so that one server
        serves scenarios that split the cores differently."""
        if cpus is None or cpus == self.cpus:
            return
        mask = set(cpu_list(cpus))
        # A thread started during a pass inherits its creator's old cores: passes
        # repeat until one finds every thread in place.
        for _ in range(5):
            moved = False
            for p in tree(self.proc.pid):
                try:
                    tids = [int(t) for t in os.listdir(f"/proc/{p}/task")]
                except OSError:
                    continue
                for tid in tids:
                    try:
                        if os.sched_getaffinity(tid) != mask:
                            os.sched_setaffinity(tid, mask)
                            moved = True
                    except OSError:
                        pass  # the thread ended
            if not moved:
                break
        self.cpus = cpus

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


NGINX_CONF = """\
worker_processes 1;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    client_body_temp_path {tmp}/client_body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        autoindex on;
    }}
}}
"""


def make_servers(tmp: Path, root: Path) -> list[Server]:
    servers = []
    pythonpath = {"PYTHONPATH": str(PROJECT / "python")}
    port = free_port()
    servers.append(
        Server(
            "tarnwick",
            "static",
            [PYTHON, "-m", "tarnwick", "--quiet", "--directory-listing", "--max-connections", "4096",
             "--max-in-flight-requests", "4096", "--max-file-streams", "4096", str(port), str(root)],
            port,
            pythonpath,
        )
    )
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if Path("/usr/sbin/nginx").exists() else None)
    if nginx:
        port = free_port()
        conf = tmp / "nginx.conf"
        conf.write_text(NGINX_CONF.format(tmp=tmp, port=port, root=root))
        servers.append(Server("nginx", "static", [nginx, "-c", str(conf), "-e", str(tmp / "nginx-error.log")], port))
    else:
        print("bench: nginx not found; static runs have no peer", file=sys.stderr)
    port = free_port()
    servers.append(
        Server("tarnwick-py", "handler", [PYTHON, str(BENCH / "apps.py"), str(port)], port, pythonpath)
    )
    granian = Path(PYTHON).with_name("granian")
    if granian.exists():
        base = [str(granian), "--interface", "wsgi", "--workers", "1", "--host", "127.0.0.1",
                "--no-ws", "--log-level", "warning"]
        env = {"PYTHONPATH": str(BENCH)}
        port = free_port()
        servers.append(Server("granian", "handler", [*base, "--port", str(port), "apps:wsgi_app"], port, env))
        port = free_port()
        servers.append(
            Server(
                "granian-rt2bt1",
                "handler",
                [*base, "--runtime-threads", "2", "--blocking-threads", "1", "--port", str(port), "apps:wsgi_app"],
                port,
                env,
            )
        )
    else:
        print("bench: granian not found; handler runs have no peer", file=sys.stderr)
    return servers


# ---- scenarios


@dataclass
class Scenario:
    name: str
    kind: str  # which servers serve it
    path: str
    connections: int = CONNECTIONS
    script: Path | None = None
    expect: int = 200
    bulk: bool = False  # measured in MB/s: the client's reading is the heavy side

    @property
    def layout(self) -> Layout:
        return BULK if self.bulk else RATE


SCENARIOS = [
    Scenario("static 1 KiB", "static", "/file-1k.bin"),
    Scenario("static 1 MiB", "static", "/file-1m.bin", bulk=True),
    Scenario("static 404", "static", "/missing.bin", expect=404),
    Scenario("listing", "static", "/dir/"),
    Scenario("static 1 KiB c1024", "static", "/file-1k.bin", connections=MANY_CONNECTIONS),
    Scenario("hello", "handler", "/hello"),
    Scenario("echo 64 KiB", "handler", "/echo", script=BENCH / "echo.lua"),
    Scenario("hello c1024", "handler", "/hello", connections=MANY_CONNECTIONS),
]
IDLE = "idle keep-alive"


def make_root(root: Path) -> None:
    (root / "file-1k.bin").write_bytes(b"x" * 1024)
    (root / "file-1m.bin").write_bytes(os.urandom(1 << 20))
    listing = root / "dir"
    listing.mkdir()
    for i in range(100):
        (listing / f"entry-{i:03}.txt").write_bytes(b"x" * i)


@dataclass
class Run:
    rps: float
    mbps: float
    p50_ms: float
    p99_ms: float
    cpu_pct: float
    rss_mib: float
    errors: int
    new_p99_ms: float | None = None  # first answer on a new connection under load
    steal_pct: float = 0.0  # share of the machine's CPU time its host took during the run
    client_pct: float = 0.0  # wrk's CPU time against the cores its threads can use

    @property
    def client_bound(self) -> bool:
        return self.client_pct >= CLIENT_BOUND_PCT


def host_ticks() -> tuple[int, int]:
    """(steal, all) clock ticks of the whole machine so far, from /proc/stat."""
    try:
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:9]]
    except (OSError, ValueError):
        return 0, 0
    # user nice system idle iowait irq softirq steal (guest time is counted in user)
    return fields[7] if len(fields) > 7 else 0, sum(fields)


def probe_new_connections(port: int, path: str, stop: threading.Event, times: list[float]) -> None:
    """Opens a new connection per interval and records the time to its first answer byte."""
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode()
    stop.wait(0.5)  # the load's own connections come first
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                if s.recv(1):
                    times.append(time.monotonic() - t0)
        except OSError:
            times.append(float("inf"))  # never answered: the worst wait there is
        stop.wait(PROBE_INTERVAL)


LINE = re.compile(r"BENCH (.*)")


def run_wrk(server: Server, scenario: Scenario, tmp: Path) -> Run:
    script = tmp / f"{scenario.name.replace(' ', '_')}.lua"
    if not script.exists():
        text = scenario.script.read_text() if scenario.script else ""
        script.write_text(text + "\n" + (BENCH / "report.lua").read_text())
    layout = scenario.layout
    argv = pinned(layout.wrk_cpus, [
        "wrk", f"-t{layout.threads}", f"-c{scenario.connections}", f"-d{SECONDS}s", "--timeout", "10s",
        "-s", str(script), f"http://127.0.0.1:{server.port}{scenario.path}",
    ])
    stop, probe_times = threading.Event(), []
    probe = None
    if scenario.connections >= MANY_CONNECTIONS:
        probe = threading.Thread(target=probe_new_connections,
                                 args=(server.port, scenario.path, stop, probe_times), daemon=True)
        probe.start()
    with (tmp / "wrk.out").open("w+") as out:
        cpu0, t0, host0 = cpu_seconds(server.proc.pid), time.monotonic(), host_ticks()
        wrk = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        # Reaped here rather than by Popen for its resource usage: taskset runs wrk
        # in its own process, so this is the CPU time of wrk's threads.
        _, status, usage = os.wait4(wrk.pid, 0)
        wrk.returncode = os.waitstatus_to_exitcode(status)
        cpu1, t1, host1 = cpu_seconds(server.proc.pid), time.monotonic(), host_ticks()
        out.seek(0)
        output = out.read()
    if probe:
        stop.set()
        probe.join()
    rss = rss_kib(server.proc.pid)
    m = LINE.search(output)
    if not m:
        raise SystemExit(f"bench: wrk failed against {server.name}:\n{output}")
    v = {k: int(x) for k, x in (kv.split("=") for kv in m.group(1).split())}
    secs = v["duration_us"] / 1e6
    errors = v["connect"] + v["read"] + v["write"] + v["timeout"]
    if scenario.expect == 200:
        errors += v["status"]
    return Run(
        rps=v["requests"] / secs,
        mbps=v["bytes"] / secs / 1e6,
        p50_ms=v["p50_us"] / 1000,
        p99_ms=v["p99_us"] / 1000,
        cpu_pct=100 * (cpu1 - cpu0) / (t1 - t0),
        rss_mib=rss / 1024,
        errors=errors,
        new_p99_ms=1000 * sorted(probe_times)[int(0.99 * (len(probe_times) - 1))] if probe_times else None,
        steal_pct=100 * (host1[0] - host0[0]) / max(1, host1[1] - host0[1]),
        client_pct=client_pct(usage.ru_utime + usage.ru_stime, t1 - t0, layout.client_cores),
    )


def measured_run(server: Server, scenario: Scenario, tmp: Path, counts: dict[str, int]) -> Run:
    """A run of the scenario, measured again while the host stalls the machine;
    when every try is disturbed, the least disturbed one."""
    least = None
    server.pin(scenario.layout.server_cpus)  # before the rest, so the move has settled
    for attempt in range(STEAL_RETRIES + 1):
        time.sleep(SETTLE)
        run = run_wrk(server, scenario, tmp)
        # Each run as it ends: a median hides which round a tail came from.
        print(f"bench:   {scenario.name:<20} {server.name:<15} {run.rps:>9.0f} req/s  p99 {run.p99_ms:.2f} ms"
              f"  wrk {run.client_pct:.0f}%  steal {run.steal_pct:.1f}%", flush=True)
        if run.steal_pct <= MAX_STEAL_PCT:
            return run
        if least is None or run.steal_pct < least.steal_pct:
            least = run
        if attempt < STEAL_RETRIES:
            counts["again"] += 1
            print(f"bench:   the host took over {MAX_STEAL_PCT:g}% of the CPU time: measuring again", flush=True)
    counts["kept"] += 1
    return least


def check_answer(server: Server, scenario: Scenario) -> None:
    """A server that answers a scenario wrongly would make its figures meaningless."""
    data = b"x" * 65536 if scenario.script else None
    req = urllib.request.Request(f"http://127.0.0.1:{server.port}{scenario.path}", data=data)
    try:
        with urllib.request.urlopen(req, timeout=5) as resp:
            status, body = resp.status, resp.read()
    except urllib.error.HTTPError as e:
        status, body = e.code, b""
    if status != scenario.expect or (data and body != data):
        raise SystemExit(f"bench: {server.name} answered {scenario.path} with {status} ({len(body)} bytes)")


def idle_memory(server: Server) -> float:
    """KiB of resident memory per idle keep-alive connection, after one request on each."""
    path = "/file-1k.bin" if server.kind == "static" else "/hello"
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    time.sleep(0.5)
    before = rss_kib(server.proc.pid)
    socks = []
    try:
        for _ in range(IDLE_CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", server.port))
            s.sendall(request)
            socks.append(s)
        for s in socks:
            s.settimeout(10)
            if not s.recv(65536).startswith(b"HTTP/1.1 200"):
                raise SystemExit(f"bench: {server.name} refused an idle-test request")
        time.sleep(0.5)
        after = rss_kib(server.proc.pid)
    finally:
        for s in socks:
            s.close()
    return (after - before) / IDLE_CONNECTIONS


# ---- table


def fmt_ratio(mine: float, best: float | None) -> str:
    return f"{mine / best:.2f}" if best else "-"


def main() -> int:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    only_scenarios = {s.strip() for s in os.environ.get("BENCH_SCENARIOS", "").split(",") if s.strip()}
    only_servers = {s.strip() for s in os.environ.get("BENCH_SERVERS", "").split(",") if s.strip()}
    if not shutil.which("wrk"):
        raise SystemExit("bench: wrk not found")
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-") as tmpdir:
        tmp = Path(tmpdir)
        tmp.chmod(0o755)  # nginx's worker drops root and still reads the files
        root = tmp / "www"
        root.mkdir()
        make_root(root)
        servers = [s for s in make_servers(tmp, root) if not only_servers or s.name in only_servers]
        scenarios = [s for s in SCENARIOS if not only_scenarios or s.name in only_scenarios]
        print(f"bench: {ROUNDS} rounds of {SECONDS} s; request rates: {RATE.describe()}", flush=True)
        bulk = [sc.name for sc in scenarios if sc.bulk]
        if bulk:
            print(f"bench: MB/s ({', '.join(bulk)}): {BULK.describe()}", flush=True)
        try:
            for s in servers:
                s.start(tmp / f"{s.name}.log", RATE.server_cpus)
            for s in servers:
                s.wait_ready("/file-1k.bin" if s.kind == "static" else "/hello")
            pairs = [(sc, sv) for sc in scenarios for sv in servers if sv.kind == sc.kind]
            for sc, sv in pairs:
                check_answer(sv, sc)
            # Measured on fresh servers: memory the load runs leave behind would hide the growth.
            idle = {}
            if not only_scenarios or IDLE in only_scenarios:
                for sv in servers:
                    idle[sv.name] = idle_memory(sv)
            runs: dict[tuple[str, str], list[Run]] = {}
            steal_counts = {"again": 0, "kept": 0}
            for r in range(ROUNDS):
                for sc in scenarios:
                    # Each round starts a scenario with another server: the run after a heavy one
                    # (the 1,024-connection runs) can be slowed by the host taking freed memory
                    # back, and the median then drops that round rather than one server keeping it.
                    group = [sv for sv in servers if sv.kind == sc.kind]
                    shift = r % len(group) if group else 0
                    for sv in group[shift:] + group[:shift]:
                        runs.setdefault((sc.name, sv.name), []).append(measured_run(sv, sc, tmp, steal_counts))
                print(f"bench: round {r + 1} of {ROUNDS} done", flush=True)
        finally:
            for s in servers:
                s.stop()
    print_table(scenarios, servers, runs, idle)
    print()
    print(f"steal: {steal_counts['again']} runs measured again after the host took over {MAX_STEAL_PCT:g}% "
          f"of the CPU time; {steal_counts['kept']} kept above it after {STEAL_RETRIES} more tries")
    return 0


# The figures whose median the table shows; errors are summed.
MEDIANS = ("rps", "mbps", "p50_ms", "p99_ms", "cpu_pct", "rss_mib", "client_pct")


def client_mark(run: Run, best_peer: Run | None) -> str:
    """Names a row whose figures, or whose ratio, measure wrk rather than a server."""
    if run.client_bound:
        return "client-bound"
    return "client-bound peer" if best_peer and best_peer.client_bound else ""


def print_table(scenarios, servers, runs, idle) -> None:
    head = f"{'scenario':<20} {'server':<15} {'req/s':>9} {'MB/s':>8} {'p50 ms':>8} {'p99 ms':>8} " \
           f"{'cpu %':>6} {'wrk %':>6} {'rss MiB':>8} {'errors':>6} {'vs best peer':>12} {'new p99':>8}"
    print()
    print(head)
    print("-" * len(head))
    marked = False
    for sc in scenarios:
        med = {}
        for sv in servers:
            rs = runs.get((sc.name, sv.name))
            if rs:
                probes = [r.new_p99_ms for r in rs if r.new_p99_ms is not None]
                med[sv.name] = Run(**{f: statistics.median(getattr(r, f) for r in rs) for f in MEDIANS},
                                   errors=sum(r.errors for r in rs),
                                   new_p99_ms=statistics.median(probes) if probes else None)
        peers = [m for n, m in med.items() if not n.startswith("tarnwick")]
        best = max(peers, key=lambda m: m.rps, default=None)
        for name, m in med.items():
            ratio = fmt_ratio(m.rps, best.rps if best else None)
            newcomer = f"{m.new_p99_ms:>8.2f}" if m.new_p99_ms is not None else f"{'':>8}"
            mark = client_mark(m, best)
            marked = marked or bool(mark)
            print(f"{sc.name:<20} {name:<15} {m.rps:>9.0f} {m.mbps:>8.1f} {m.p50_ms:>8.2f} {m.p99_ms:>8.2f} "
                  f"{m.cpu_pct:>6.0f} {m.client_pct:>6.0f} {m.rss_mib:>8.1f} {m.errors:>6} {ratio:>12} {newcomer}"
                  f"{'  ' + mark if mark else ''}".rstrip())
    print()
    cores = [f"{RATE.client_cores} for request rates"] if not all(sc.bulk for sc in scenarios) else []
    cores += [f"{BULK.client_cores} for MB/s"] if any(sc.bulk for sc in scenarios) else []
    print(f"wrk %: wrk's user and system CPU time against the cores its threads can use ({', '.join(cores)})")
    if marked:
        print(f"client-bound: wrk used {CLIENT_BOUND_PCT:g}% or more of them and could not ask faster: the row's "
              f"req/s and MB/s, and every ratio to it\n  (\"client-bound peer\"), measure the client, not the server; "
              f"give wrk more cores (BENCH_WRK_CPUS, BENCH_SERVER_CPUS, BENCH_THREADS)")
    if idle:
        print()
        print(f"{IDLE} ({IDLE_CONNECTIONS} connections): KiB per connection")
        for kind in ("static", "handler"):
            vals = {sv.name: idle[sv.name] for sv in servers if sv.kind == kind and sv.name in idle}
            peers = [v for n, v in vals.items() if not n.startswith("tarnwick")]
            best = min(peers) if peers else None
            for name, v in vals.items():
                ratio = f"{v / best:.1f}x best peer" if best and best > 0 else ""
                print(f"  {name:<15} {v:>8.1f}  {ratio}")


if __name__ == "__main__":
    sys.exit(main())
