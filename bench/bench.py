#!/usr/bin/python3
"""Benchmarks of the helper against references measured in the same run, and
the load and fault runs. Started by bench/run inside a private network
namespace; expects the release build in build/bench. The pieces: harness.py
(processes, clients, tools, statistics), speed.py (the benchmarks), load.py
(the load and fault runs)."""
import argparse
import os
import resource
import sys

from cpus import bench_cpus
from harness import Helper, Nginx, absolute_check, log, print_table, route_available
from idle import bench_idle
import events  # GET /events
from load import Verdict, load_h2, load_huge_body, load_idle_and_slow, load_mixed
from speed import (bench_capture, bench_logs, bench_memory, bench_ping, bench_respond, bench_shipped_memory, bench_soak,
                   bench_start, bench_stop)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--runs", type=int, default=5, help="alternating runs per benchmark (default 5)")
    ap.add_argument("--seconds", type=int, default=5, help="length of one wrk/h2load run (default 5)")
    ap.add_argument("--mixed-minutes", type=float, default=10, help="length of the mixed run (default 10)")
    ap.add_argument("--samples", type=int, default=5, help="requests per run for start and stop (default 5)")
    ap.add_argument("--lines", type=int, default=2_000_000, help="lines of the log-capture run (default 2,000,000)")
    ap.add_argument("--quick", action="store_true", help="3 runs of 2 s, a 1-minute mixed run")
    ap.add_argument("--soak", type=int, default=200_000, help="sequential connections per protocol (default 200,000)")
    ap.add_argument("--soak-warmup", type=int, default=20_000, help="warm-up connections per protocol (default 20,000)")
    ap.add_argument("--only", default="",
                    help="comma-separated: ping,start,stop,capture,logs,respond,memory,soak,idle,events,cpus,load,"
                         "mixed,journal")
    ap.add_argument("--cpu-sets", default="2=0-1/2;3,4=0-3/4;5,unconfined=/4;5",
                    help="cpus: LABEL=SERVER/CLIENT CPU lists, comma-separated, ';' inside a list, an empty "
                         "SERVER for every CPU (default: 2=0-1/2;3,4=0-3/4;5,unconfined=/4;5)")
    ap.add_argument("--before", default="",
                    help="cpus: a second release build (e.g. of the parent commit) to run beside build/bench")
    ap.add_argument("--memory-before", default="",
                    help="build folder of another build whose mirondel-helper is measured beside ours (memory)")
    ap.add_argument("--idle-seconds", type=int, default=60, help="length of the idle measurement (default 60)")
    args = ap.parse_args()
    if args.quick:
        args.runs, args.seconds, args.mixed_minutes = 3, 2, 1
    only = set(filter(None, args.only.split(",")))
    want = lambda name: not only or name in only  # noqa: E731

    if os.geteuid() != 0:
        sys.exit("bench: needs root (network namespace, page cache)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    probe = Helper()
    supervisor = route_available(probe.port, "POST", "/stop")
    probe.close()
    if not supervisor:
        log("start/stop/logs routes are not there yet: only ping, memory and the load runs")

    rows = []
    steps = [("ping", bench_ping), ("start", bench_start), ("stop", bench_stop), ("capture", bench_capture),
             ("logs", bench_logs), ("respond", bench_respond),
             ("memory", lambda a, r: bench_memory(a, r, supervisor)),
             ("memory", bench_shipped_memory), ("soak", bench_soak),
             ("idle", lambda a, r: bench_idle(a, r, Helper, Nginx, absolute_check)), ("events", events.bench_events),
             ("cpus", bench_cpus), ("journal", events.bench_journal)]
    needs_supervisor = {"start", "stop", "capture", "logs", "respond", "events", "journal"}
    for name, fn in steps:
        if want(name) and (supervisor or name not in needs_supervisor):
            fn(args, rows)
    verdict = Verdict()
    if want("load"):
        for fn in (load_idle_and_slow, load_huge_body, load_h2):
            fn(args, verdict)
    if want("mixed") and supervisor:
        load_mixed(args, verdict)
    print()
    print_table(rows)
    verdict.print()


if __name__ == "__main__":
    main()
