"""The chain's benchmark: 32 stores on loopback test servers, one server per four stores (the
chain file takes the servers in turn: a test server runs one statement at a time),
upgraded with `schemalift upgrade --stores FILE --jobs N` for N = 1, 4 and 16 (fresh servers
for each), beside 32 times one store's upgrade; the tool's own CPU time (user + system of the
schemalift process) and the test servers' CPU time show where the time goes."""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chain_env import Chain  # noqa: E402

STORES, PER_SERVER = 32, 4


def server_cpu(chain):
    """User + system seconds the chain's test servers have used so far."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for s in chain.servers:
        with open(f"/proc/{s.server.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / tick
    return total


def free_cores(processes=16, seconds=1.0):
    """How many cores the machine gives 16 processes that only spin for a second: the floor
    under any speed-up the chain can reach here."""
    spin = f"import time\ne = time.time() + {seconds}\nwhile time.time() < e: pass\n"
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    procs = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(processes)]
    for p in procs:
        p.wait()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) / wall


def run_tool(build, chain, args):
    env = dict(os.environ, **chain.tool_env())
    env["XDG_STATE_HOME"] = os.path.join(os.path.dirname(chain.file), "state")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    p = subprocess.run([os.path.join(build, "bin", "schemalift")] + args, cwd=chain.run_dir(), env=env,
                       capture_output=True, text=True, timeout=900)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return p, wall, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--json")
    ap.add_argument("--jobs", default="1,4,16")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    for program in ("schemalift", "tds_testserver", "dbdat"):
        if not os.access(os.path.join(build, "bin", program), os.X_OK):
            print(f"bench_cli: {build}/bin/{program} is not built; skipped")
            return
    os.makedirs(os.path.join(build, "results"), exist_ok=True)
    json_path = args.json or os.path.join(build, "results", "cli.json")
    work = os.path.join(build, "bench_cli")
    rows = []

    # One store alone, three times: its median is the unit of "32 times one store".
    singles = []
    for i in range(3):
        shutil.rmtree(work, ignore_errors=True)
        chain = Chain(build, work, [1])
        try:
            name, _, db = chain.stores[0]
            port = chain.servers[0].port
            p, wall, cpu = run_tool(build, chain, ["--server", f"127.0.0.1,{port}", "--database", db,
                                                   "upgrade", "--yes"])
            if p.returncode != 0:
                sys.exit("one store's upgrade failed: " + p.stdout + p.stderr)
            singles.append((wall, cpu))
        finally:
            chain.stop()
    singles.sort()
    one_wall, one_cpu = singles[1]

    for jobs in [int(j) for j in args.jobs.split(",")]:
        shutil.rmtree(work, ignore_errors=True)
        chain = Chain(build, work, [PER_SERVER] * (STORES // PER_SERVER), interleave=True)
        try:
            cpu0 = server_cpu(chain)
            p, wall, cpu = run_tool(build, chain, ["--json", "upgrade", "--stores", chain.file, "--jobs", str(jobs),
                                                   "--yes"])
            servers = server_cpu(chain) - cpu0
            doc = json.loads(p.stdout)
            upgraded = sum(1 for s in doc["stores"] if s["result"] == "upgraded")
            rows.append({"jobs": jobs, "wall_s": wall, "tool_cpu_s": cpu, "tool_cpu_per_store_ms": 1000 * cpu / STORES,
                         "servers_cpu_s": servers, "cores_busy": (cpu + servers) / wall, "upgraded": upgraded,
                         "exit": p.returncode})
        finally:
            chain.stop()

    base = next((r["wall_s"] for r in rows if r["jobs"] == 1), None)
    cores = os.cpu_count()
    load = os.getloadavg()[0]
    spare = free_cores()
    print(f"one store alone: {one_wall * 1000:.0f} ms wall, tool CPU {one_cpu * 1000:.0f} ms; "
          f"32 x one store = {32 * one_wall:.2f} s; {cores} cores, load average {load:.1f}; "
          f"16 spinning processes got {spare:.1f} cores")
    print("| jobs | wall | vs 32 x one store | speed-up vs 1 job | tool CPU | tool CPU per store | "
          "test servers' CPU | cores busy (tool + servers) | upgraded |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        speed = f"{base / r['wall_s']:.1f} x" if base else "-"
        print(f"| {r['jobs']} | {r['wall_s']:.2f} s | {r['wall_s'] / (32 * one_wall):.2f} | {speed} | "
              f"{r['tool_cpu_s']:.2f} s | {r['tool_cpu_per_store_ms']:.1f} ms | {r['servers_cpu_s']:.2f} s | "
              f"{r['cores_busy']:.1f} | {r['upgraded']}/{STORES} |")
    if json_path:
        with open(json_path, "w") as f:
            json.dump({"one_store_wall_s": one_wall, "one_store_cpu_s": one_cpu, "cores": cores, "load": load,
                       "spinning_processes_cores": spare,
                       "runs": rows}, f, indent=1)


if __name__ == "__main__":
    main()
