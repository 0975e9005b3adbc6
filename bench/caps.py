"""What the caps on the pools cost: this tree's release build (build/bench)
against a build of the same tree with both caps lifted, alternating runs, the
helpers on SERVER CPUs and every client on CLIENT CPUs. Per run: ping over
HTTP/1.1 and h2c with 50 connections, then 8 concurrent starts of the 64 MiB
core (the time until the last reply) with a client pinging beside them.

The uncapped build, from a copy of the tree:
  sed -i 's/usable_cpus(), 8u)/usable_cpus(), 64u)/' src/service/hub/runtime/runtime.cpp
  sed -i 's/usable_cpus(), 4u)/usable_cpus(), 64u)/' src/service/hub/runtime/work_pool.cpp
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHELPER_BUILD_TESTS=OFF -DHELPER_BUILD_BENCH=ON
  cmake --build build/bench
Then, as root, in a network namespace of its own:
  unshare --net -- bash -c 'ip link set lo up && python3 bench/caps.py COPY/build/bench 0-8 9,13,14'"""
import argparse
import pathlib
import statistics
import subprocess
import threading
import time

import harness as b
from cpus import OnCpus, cpu_list, pool_sizes

STARTS = 8


def concurrent_starts(helper, build, client):
    """Seconds until STARTS concurrent starts are all answered, and pings per second beside them."""
    body = b.start_body(build / "bench-core-64m", "idle")
    starters = [b.Client(helper.port) for _ in range(STARTS)]
    pings, stop = [0], threading.Event()

    def pinger():
        c = b.Client(helper.port)
        while not stop.is_set():
            status, _ = c.call("GET", "/ping")
            if status != 200:
                raise RuntimeError(f"ping: {status}")
            pings[0] += 1
        c.close()

    def start(c):
        b.checked(*c.call("POST", "/start", body), "start")

    with OnCpus(client):
        beside = threading.Thread(target=pinger)
        beside.start()
        time.sleep(0.2)
        p0, t0 = pings[0], time.perf_counter()
        threads = [threading.Thread(target=start, args=(c,)) for c in starters]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took, pinged = time.perf_counter() - t0, pings[0] - p0
        stop.set()
        beside.join()
    for c in starters:
        c.close()
    b.checked(*b.Client(helper.port).call("POST", "/stop"), "stop")
    return took, pinged / took


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("uncapped", type=pathlib.Path, help="build/bench of the tree with the caps lifted")
    ap.add_argument("server", help="CPUs of the helpers, e.g. 0-8")
    ap.add_argument("client", help="CPUs of the clients, e.g. 9,13,14")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    args = ap.parse_args()
    builds = {"capped": b.BUILD, "uncapped": args.uncapped.resolve()}
    server, client = cpu_list(args.server), cpu_list(args.client)
    with OnCpus(server):
        helpers = {name: b.Helper(build / "mirondel-helper-bench-64m") for name, build in builds.items()}
    try:
        for name, h in helpers.items():
            b.log(f"caps: {name}: {pool_sizes(h.pid)[0]} loops, {pool_sizes(h.pid)[1]} hashing")
            subprocess.run(["cat", str(builds[name] / "bench-core-64m")], stdout=subprocess.DEVNULL, check=True)
        seen = {name: {"h1": [], "h2": [], "starts": [], "beside": []} for name in helpers}
        for i in range(args.runs):
            order = list(helpers.items())
            for name, h in order if i % 2 == 0 else reversed(order):
                url = f"http://127.0.0.1:{h.port}/ping"
                with OnCpus(client):
                    seen[name]["h1"].append(b.wrk(url, 2, 50, args.seconds)["rps"])
                    seen[name]["h2"].append(b.h2load(url, seconds=args.seconds)["rps"])
                took, rate = concurrent_starts(h, builds[name], client)
                seen[name]["starts"].append(took)
                seen[name]["beside"].append(rate)
        print("| figure | capped | uncapped | capped / uncapped |")
        print("|---|---|---|---|")
        for key, what in (("h1", "ping HTTP/1.1, 50 conns, /s"), ("h2", "ping h2c, 50 conns ×10 streams, /s"),
                          ("starts", f"{STARTS} concurrent 64 MiB starts, s"), ("beside", "pings beside them, /s")):
            capped, uncapped = (statistics.median(seen[n][key]) for n in ("capped", "uncapped"))
            ratio = f"{capped / uncapped:.3f}" if uncapped else "—"
            print(f"| {what} | {capped:.4g} | {uncapped:.4g} | {ratio} |")
    finally:
        for h in helpers.values():
            h.close()


if __name__ == "__main__":
    main()
