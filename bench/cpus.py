"""Throughput when the helper may use only some of the machine's CPUs: the
helper and nginx (one worker per CPU of the set) on one CPU set, the load
client on another, for each set given. With --before, a second helper build
(the same tree at another commit) runs alternately with this one."""
import os
import pathlib

from harness import BUILD, Helper, Nginx, alternate, children_of, h2load, log, ratio_check, request, wrk

SCHED_BATCH = 3
SCHED_IDLE = 5  # the core-log sink's thread, neither a loop nor a hashing thread
# Threads at the normal policy that are neither loops nor hashing threads:
# the process's main thread, the service's main thread and the core lane.
FIXED_NORMAL_THREADS = 3


def cpu_list(text):
    """ "0-1,4" -> {0, 1, 4}; empty: every CPU the bench itself may use."""
    if not text:
        return set(os.sched_getaffinity(0))
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def parse_sets(text):
    """ "2=0-1/11-12,all=/11-12" -> [(label, server CPU list, client CPUs)]; ";" joins a list's parts."""
    out = []
    for item in filter(None, text.split(",")):
        label, _, sets = item.partition("=")
        server, _, client = sets.partition("/")
        out.append((label, server.replace(";", ","), cpu_list(client.replace(";", ","))))
    return out


def pool_sizes(pid):
    """(event loops, hashing threads) of an idle helper, told apart by their scheduling policy."""
    normal = batch = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            policy = int(f.read().rsplit(")", 1)[1].split()[38])
        batch += policy == SCHED_BATCH
        normal += policy not in (SCHED_BATCH, SCHED_IDLE)
    return normal - FIXED_NORMAL_THREADS, batch


class OnCpus:
    """The bench's own thread, and what it starts, on `cpus` for a while."""

    def __init__(self, cpus):
        self.cpus = cpus

    def __enter__(self):
        self.saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, self.cpus)

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.saved)


def rotate(runs, fns):
    """Runs each of `fns` once per round, the order rotated every round, so
    that a drift of the machine's load falls on all of them alike."""
    out = [[] for _ in fns]
    for i in range(runs):
        for k in range(len(fns)):
            j = (i + k) % len(fns)
            out[j].append(fns[j]())
    return out


def bench_cpus(args, rows):
    builds = [("after", BUILD)]
    if args.before:
        builds.insert(0, ("before", pathlib.Path(args.before).resolve()))
    d = args.seconds
    for label, server_text, client in parse_sets(args.cpu_sets):
        server = cpu_list(server_text)
        helpers, nginx = {}, None
        try:
            with OnCpus(server):
                for name, path in builds:
                    helpers[name] = Helper(path / "mirondel-helper-bench-1m")
                digest = request(helpers["after"].port, "GET", "/ping")[1].decode()
                # One worker per CPU of the set: "auto" in Debian 12's nginx (1.22)
                # counts the machine's CPUs, not the affinity's.
                nginx = Nginx(digest, workers=str(len(server)))
            sizes = {name: pool_sizes(h.pid) for name, h in helpers.items()}
            workers = len(children_of(nginx.pid))
            log(f"cpus {label}: server on {sorted(server)}, client on {sorted(client)}; "
                + "; ".join(f"{n}: {lo} loops, {ha} hashing" for n, (lo, ha) in sizes.items())
                + f"; nginx: {workers} workers; load {os.getloadavg()[0]:.1f}")
            urls = [f"http://127.0.0.1:{h.port}/ping" for h in helpers.values()]
            # One load thread per client CPU: with two threads the client, not the
            # server, set the pace once the server had four CPUs.
            threads = len(client)
            with OnCpus(client):
                for proto, ref_url, run in (
                        ("HTTP/1.1 50 conns", f"http://127.0.0.1:{nginx.port}/ping",
                         lambda u, s: wrk(u, threads, 50, s)),
                        ("h2c 50 conns ×10 streams", f"http://127.0.0.1:{nginx.h2_port}/ping",
                         lambda u, s: h2load(u, seconds=s, threads=threads))):
                    for u in urls + [ref_url]:  # warm up
                        run(u, 1)
                    *ours, ref = rotate(args.runs, [lambda u=u, run=run: run(u, d) for u in urls + [ref_url]])
                    for (name, h), o in zip(helpers.items(), ours):
                        lo, ha = sizes[name]
                        fails = sum(x.get("failed", 0) for x in o)
                        errors = "; ".join(x["errors"] for x in o if "errors" in x)
                        note = (f"server on {len(server)} CPUs: {lo} loops, {ha} hashing; nginx {workers} workers"
                                + (f"; {fails} failed" if fails else "") + (f"; {errors}" if errors else ""))
                        ratio_check(rows, f"ping {proto} [{label}, {name}]", "rps", [x["rps"] for x in o],
                                    [x["rps"] for x in ref], 1.0, True, note)
        finally:
            if nginx:
                nginx.close()
            for h in helpers.values():
                h.close()
