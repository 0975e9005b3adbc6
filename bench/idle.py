#!/usr/bin/python3
"""What the helper costs when nothing happens: the context switches of all its
threads and its CPU time over a quiet stretch (60 s by default), next to the
same figures for nginx idle in the same stretch. A service on every laptop of
a fleet should not wake by itself.

bench/bench.py runs it as the `idle` step; alone, inside a network namespace:
    unshare --net -- sh -c 'ip link set lo up && python3 bench/idle.py --binary build/linux/mirondel-helper'
"""
import argparse
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "blackbox"))
from shared.procfs import children_of, stat_fields, status_fields  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
SETTLE_SECONDS = 2  # start-up work (threads made, port probed) is not idle


def cost(pids):
    """(context switches of every thread, CPU seconds) summed over `pids`."""
    switches, cpu = 0, 0.0
    for pid in pids:
        for tid in os.listdir(f"/proc/{pid}/task"):
            f = status_fields(f"{pid}/task/{tid}", "voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")
            switches += f["voluntary_ctxt_switches"] + f["nonvoluntary_ctxt_switches"]
        utime, stime = stat_fields(pid)[11:13]  # the whole thread group's
        cpu += (int(utime) + int(stime)) / TICK
    return switches, cpu


def measure(groups, seconds):
    """The growth of cost() per process group over the same `seconds`."""
    time.sleep(SETTLE_SECONDS)
    before = {name: cost(pids()) for name, pids in groups.items()}
    time.sleep(seconds)
    after = {name: cost(pids()) for name, pids in groups.items()}
    return {name: (after[name][0] - before[name][0], after[name][1] - before[name][1]) for name in groups}


def bench_idle(args, rows, helper_cls, nginx_cls, absolute_check):
    """The bench step: one row for wake-ups, one for CPU time."""
    helper, nginx = helper_cls(), nginx_cls("x" * 64)
    try:
        got = measure({"helper": lambda: [helper.pid],
                       "nginx": lambda: [nginx.pid, *children_of(nginx.pid)]}, args.idle_seconds)
    finally:
        nginx.close()
        helper.close()
    (switches, cpu), (ref_switches, ref_cpu) = got["helper"], got["nginx"]
    span = f"{args.idle_seconds} s idle"
    absolute_check(rows, f"{span}, context switches of all threads", "", [switches], 10,
                   note="ref: nginx, master and 2 workers", ref=[ref_switches])
    absolute_check(rows, f"{span}, CPU time", "s", [cpu], 0.02, note="ref: nginx, master and 2 workers",
                   ref=[ref_cpu])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True, help="the helper executable")
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
    from devsm import ServiceManager
    import subprocess
    sm = ServiceManager([args.binary], stderr=subprocess.DEVNULL)
    try:
        switches, cpu = measure({"helper": lambda: [sm.proc.pid]}, args.seconds)["helper"]
    finally:
        sm.stop()
        sm.wait(15)
        sm.close()
    print(f"{args.seconds} s idle: {switches} context switches, {cpu * 1e3:.0f} ms CPU")


if __name__ == "__main__":
    main()
