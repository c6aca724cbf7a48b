"""The benchmark's split of the cores between the servers and wrk, and its mark on
rows whose figures measure wrk rather than a server."""

import importlib.util
import os
import sys

import pytest

_RUN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "run.py")
_spec = importlib.util.spec_from_file_location("bench_run", _RUN)
bench = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = bench  # its dataclasses look their module up
_spec.loader.exec_module(bench)

SIX, TWO = "0,1,2,3,4,5", "6,7"


@pytest.mark.parametrize(
    "cores, env, taskset, rate, bulk",
    [
        # (threads, server cpus, wrk cpus, cores wrk can keep busy) for request rates, then for MB/s
        (8, {}, True, (2, SIX, TWO, 2), (6, "0,1", "2,3,4,5,6,7", 6)),
        (4, {}, True, (2, "0,1,2", "3", 1), (3, "0", "1,2,3", 3)),
        (16, {}, True, (2, ",".join(map(str, range(12))), "12,13,14,15", 2),
         (12, "0,1,2,3", ",".join(map(str, range(4, 16))), 12)),
        # Given threads hold for every scenario; wrk cannot use more cores than it has threads.
        (8, {"BENCH_THREADS": "3"}, True, (3, SIX, TWO, 2), (3, "0,1", "2,3,4,5,6,7", 3)),
        # Given cores hold for every scenario; MB/s still puts a thread on each wrk core.
        (8, {"BENCH_SERVER_CPUS": "0-1", "BENCH_WRK_CPUS": "2-7"}, True,
         (2, "0-1", "2-7", 2), (6, "0-1", "2-7", 6)),
        (8, {"BENCH_WRK_CPUS": "4,6-7"}, True, (2, None, "4,6-7", 2), (3, None, "4,6-7", 3)),
        # Too few cores to split, or no taskset: nothing is pinned.
        (2, {}, True, (2, None, None, 2), (2, None, None, 2)),
        (8, {}, False, (2, None, None, 2), (2, None, None, 2)),
    ],
)
def test_layouts(cores, env, taskset, rate, bulk):
    got = bench.layouts(list(range(cores)), env, taskset)
    assert [(g.threads, g.server_cpus, g.wrk_cpus, g.client_cores) for g in got] == [rate, bulk]


def _run(client_pct):
    return bench.Run(rps=1, mbps=1, p50_ms=1, p99_ms=1, cpu_pct=1, rss_mib=1, errors=0, client_pct=client_pct)


@pytest.mark.parametrize(
    "cpu_seconds, wall_seconds, cores, best_peer_pct, mark",
    [
        (1.78, 1.0, 2, None, ""),
        (1.8, 1.0, 2, None, "client-bound"),  # 90% of two cores
        (3.6, 1.0, 4, 10.0, "client-bound"),
        (3.6, 1.0, 4, 95.0, "client-bound"),
        (2.0, 1.0, 4, 95.0, "client-bound peer"),  # its ratio is to a figure of the client
        (2.0, 1.0, 4, 89.0, ""),
    ],
)
def test_client_bound_mark(cpu_seconds, wall_seconds, cores, best_peer_pct, mark):
    run = _run(bench.client_pct(cpu_seconds, wall_seconds, cores))
    best = _run(best_peer_pct) if best_peer_pct is not None else None
    assert bench.client_mark(run, best) == mark
