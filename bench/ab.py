"""Same-run A/B of two builds of the helper: this tree's release build in
build/bench (after) against another tree's (before), alternating runs, on the
figures a change to the transport or the supervisor can move: ping over
HTTP/1.1 and h2c with 50 connections, the 64 MiB start, and log capture with
32 event watchers. Started by bench/run-ab inside a private network namespace."""
import argparse
import os
import pathlib
import resource
import subprocess
import sys

import harness as b
from events import capture_rate


def ping(build, args):
    helper = b.Helper(build / "mirondel-helper-bench-1m")
    try:
        url = f"http://127.0.0.1:{helper.port}/ping"
        b.wrk(url, 2, 50, 1)  # warm up
        h1 = b.wrk(url, 2, 50, args.seconds)["rps"]
        h2 = b.h2load(url, seconds=args.seconds)["rps"]
        return h1, h2
    finally:
        helper.close()


def start_64m(build, args):
    core = build / "bench-core-64m"
    subprocess.run(["cat", str(core)], stdout=subprocess.DEVNULL, check=True)  # page cache
    helper = b.Helper(build / "mirondel-helper-bench-64m")
    c = b.Client(helper.port)
    try:
        body = b.start_body(core, "idle")
        times = []
        for _ in range(args.samples + 1):  # the first one warms up
            b.checked(*c.call("POST", "/stop"), "stop")
            dt, status, reply = c.timed("POST", "/start", body)
            b.checked(status, reply, "start")
            times.append(dt)
        b.checked(*c.call("POST", "/stop"), "stop")
        return b.med(times[1:])
    finally:
        c.close()
        helper.close()


def capture_32(build, args):
    helper = b.Helper(build / "mirondel-helper-bench-1m")
    try:
        return capture_rate(helper, build, args.lines, 32)
    finally:
        helper.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("before", type=pathlib.Path, help="the other tree's build/bench")
    ap.add_argument("--runs", type=int, default=5, help="alternating runs per benchmark (default 5)")
    ap.add_argument("--seconds", type=int, default=5, help="length of one wrk/h2load run (default 5)")
    ap.add_argument("--samples", type=int, default=5, help="starts per run (default 5)")
    ap.add_argument("--lines", type=int, default=1_000_000, help="lines of one capture run (default 1,000,000)")
    ap.add_argument("--only", default="ping,start,capture", help="comma-separated: ping,start,capture (default all)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    if os.geteuid() != 0:
        sys.exit("bench: needs root (network namespace, page cache)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    after, before = b.BUILD, args.before.resolve()

    rows = []
    if "ping" in only:
        b.log("ping: HTTP/1.1 and h2c, 50 connections")
        o, r = b.alternate(args.runs, lambda: ping(after, args), lambda: ping(before, args))
        b.ratio_check(rows, "ping HTTP/1.1 50 conns, throughput", "rps", [x[0] for x in o], [x[0] for x in r], 0.97,
                      True)
        b.ratio_check(rows, "ping h2c 50 conns ×10 streams, throughput", "rps", [x[1] for x in o],
                      [x[1] for x in r], 0.97, True)
    if "start" in only:
        b.log("start: 64 MiB core")
        o, r = b.alternate(args.runs, lambda: start_64m(after, args), lambda: start_64m(before, args))
        b.ratio_check(rows, "start, 64 MiB core, request to reply", "s", o, r, 1.03, False)
    if "capture" in only:
        b.log("capture with 32 watchers")
        o, r = b.alternate(args.runs, lambda: capture_32(after, args), lambda: capture_32(before, args))
        b.ratio_check(rows, "log capture with 32 event watchers, lines/s", "lps", o, r, 0.97, True)
    b.print_table(rows)
    print(f"reference: the build in {before}")


if __name__ == "__main__":
    main()
