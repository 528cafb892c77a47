"""Benchmarks of the whole schemalift_v10 tool against the test server (run by
scripts/bench.d/tool.sh):

1. Start to connected and ready, beside FreeTDS's tsql logging in and out against the same
   server in the same run (goal: at most 3 times as long).
   "Connected and ready" is measured from just before the tool's process is spawned until
   the server's request trace records the arrival of the last statement of the connection
   step, "use [qzpos]". The connection step runs only once the window is exposed on the
   display, so by then the window is on screen; after it the tool waits for the user. The
   answer to that last statement (one round trip, reported as select1_ms) is not included.
   The trace stamps requests to the millisecond. tsql is timed from just before its process
   is spawned until it has ended, that is login, "exit" and logout; its password goes on
   its standard input, never on its command line.

2. A full two-pass upgrade of the demo's databases (the suite database at level 00000000 and
   LakeSide at 20200405), driven as a user drives it: wall time from the moment Alt+U is sent
   until the tool reports its last box, beside the sum of the upgrade's round trips (the
   round trip of a bare "select 1" on one connection, mean of 200, times the number of
   requests - statements, calls and transaction requests - that the trace shows for the
   tool's connection during the upgrade), and the tool's peak memory (VmHWM of
   /proc/PID/status, read after the last box, before the window is closed).
   The boxes are modal and hold the upgrade until they are answered; the time each earlier
   box waits for the driver's Enter is reported, and "work" is the wall time without it.

Prints a Markdown table (with nproc and the date) and, with --json, writes the figures.
"""
import argparse
import datetime
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from odbc_query import Connection  # noqa: E402
from suite_env import LAKESIDE_DB, SUITE_DB, SuiteEnv, qzposv9_password  # noqa: E402
from wine_env import Wine  # noqa: E402
import window_driver  # noqa: E402

APP = "云杉管理软件V10"
LOGIN = "qzposv9"
READY_STATEMENT = f"use [{SUITE_DB}]"
REQUEST_KINDS = ("batch", "rpc", "tm")
SELECTS = 200
SETTLE_S = 0.3


class Failure(Exception):
    pass


def trace_time(stamp):
    """Seconds since the epoch of a trace stamp such as 2026-12-18T12:19:30.482Z."""
    t = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ")
    return t.replace(tzinfo=datetime.timezone.utc).timestamp()


class TraceReader:
    """Reads the records the server appends to its request trace, from a given point on."""

    def __init__(self, path):
        self.path = path

    def offset(self):
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def records(self, offset):
        if not os.path.exists(self.path):
            return []
        out = []
        with open(self.path, "rb") as f:
            f.seek(offset)
            for raw in f:
                if not raw.endswith(b"\n"):
                    break  # a line still being written
                out.append(json.loads(raw))
        return out

    def wait_for(self, offset, match, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            recs = self.records(offset)
            for i, r in enumerate(recs):
                if match(r):
                    return r, recs[:i + 1]
            time.sleep(0.002)
        return None, self.records(offset)


class TimedTool(window_driver.Tool):
    """The window driver's tool process, with the moment each box line came on stderr."""

    def _read(self):
        for raw in self.proc.stderr:
            now = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.stderr_text.append(line)
            if "\t" in line:
                self.lines.put((now, line))

    def peak_memory_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise Failure("no VmHWM for the tool")

    def close_window(self, window):
        self.key(window, "alt+e")
        rc = self.wait_exit(60)
        if rc is None:
            self.kill()
            raise Failure("the tool did not end after Alt+E")
        if rc != 0:
            raise Failure(f"the tool ended with {rc}: " + "\n".join(self.stderr_text[-5:]))


def linux_program(build):
    """The Linux program: the command and its environment for a suite environment."""
    return lambda env: ([os.path.join(build, "bin", "schemalift_v10")], env.tool_env())


def windows_program(wine, display):
    """schemalift_v10.exe under Wine, its registry values written for the suite environment first
    (outside the measured time)."""
    configured = set()

    def program(env):
        if env.port not in configured:
            wine.configure(display.name, SUITE_DB, f"127.0.0.1,{env.port}", env.suite_path, qzposv9_password())
            configured.add(env.port)
        return wine.program(), wine.env({})
    return program


def spawn_tool(display, program, env):
    command, extra = program(env)
    return TimedTool(display, command, env.run_dir, extra)


def wait_ready(tool, trace, offset, spawned):
    """Waits for the connection step's last statement; returns (ready_s, login_s, conn)."""
    rec, recs = trace.wait_for(offset, lambda r: r.get("kind") == "batch" and r.get("text") == READY_STATEMENT,
                               timeout=60)
    if rec is None:
        boxes = [l for l in tool.stderr_text if "\t" in l]
        raise Failure(f"the tool did not reach {READY_STATEMENT!r}; boxes: {boxes}")
    logins = [r for r in recs if r.get("kind") == "login" and r.get("conn") == rec["conn"]]
    if not logins or not logins[-1].get("ok"):
        raise Failure("no successful login of the tool in the trace")
    return trace_time(rec["time"]) - spawned, trace_time(logins[-1]["time"]) - spawned, rec["conn"]


def tool_start(display, program, env, trace):
    command, extra = program(env)
    offset = trace.offset()
    spawned = time.time()
    tool = TimedTool(display, command, env.run_dir, extra)
    try:
        ready, login, _ = wait_ready(tool, trace, offset, spawned)
        window = tool.wait_window(timeout=30)
        if window is None:
            raise Failure("the window is not on screen")
        boxes = [l for l in tool.stderr_text if "\t" in l]
        if boxes:
            raise Failure(f"the tool showed boxes on start: {boxes}")
        tool.close_window(window)
        return ready, login
    finally:
        tool.kill()


def tsql_session(env, trace, conf_dir):
    offset = trace.offset()
    env_vars = dict(os.environ)
    # A configuration of its own, not the machine's freetds.conf.
    env_vars["FREETDSCONF"] = os.path.join(conf_dir, "freetds.conf")
    spawned = time.time()
    t0 = time.monotonic()
    # Without a terminal (a session of its own) tsql reads the password from standard input.
    r = subprocess.run(["tsql", "-H", "127.0.0.1", "-p", str(env.port), "-U", LOGIN],
                       input=(qzposv9_password() + "\nexit\n").encode(), capture_output=True,
                       env=env_vars, start_new_session=True, timeout=60)
    elapsed = time.monotonic() - t0
    if r.returncode != 0:
        raise Failure(f"tsql ended with {r.returncode}")
    recs = trace.records(offset)
    logins = [x for x in recs if x.get("kind") == "login"]
    if not logins or not logins[-1].get("ok") or logins[-1].get("user") != LOGIN:
        raise Failure("tsql did not log in")
    # The server writes the disconnect when it sees the socket close, which may come just
    # after tsql has ended.
    conn = logins[-1]["conn"]
    gone, _ = trace.wait_for(offset, lambda x: x.get("kind") == "disconnect" and x.get("conn") == conn, timeout=10)
    if gone is None:
        raise Failure("tsql did not log out")
    return elapsed, trace_time(logins[-1]["time"]) - spawned


def select1_round_trip(env):
    c = Connection(env.port, LOGIN, qzposv9_password(), SUITE_DB)
    try:
        c.query("select 1")
        t0 = time.monotonic()
        for _ in range(SELECTS):
            c.query("select 1")
        return (time.monotonic() - t0) / SELECTS
    finally:
        c.close()


def check_boxes(boxes):
    """The two passes: the package applier's success, then the rebuild's closing box, twice."""
    if len(boxes) != 4:
        return False
    for i in (0, 2):
        if boxes[i] != (APP, "更新成功！"):
            return False
        if boxes[i + 1][0] != "提示" or not boxes[i + 1][1].startswith("存储过程重建"):
            return False
    return True


def full_upgrade(display, build, work, program):
    trace_path = os.path.join(work, "upgrade.trace.jsonl")
    env = SuiteEnv(build, os.path.join(work, "suite"), server_args=["--trace", trace_path])
    trace = TraceReader(trace_path)
    tool = None
    try:
        offset = trace.offset()
        tool = spawn_tool(display, program, env)
        _, _, conn = wait_ready(tool, trace, offset, time.time())
        window = tool.wait_window(timeout=30)
        if window is None:
            raise Failure("the window is not on screen")
        memory_ready = tool.peak_memory_kb()
        rt = select1_round_trip(env)

        offset = trace.offset()
        display.xdotool("windowfocus", "--sync", window)
        pressed = time.monotonic()
        display.xdotool("key", "--clearmodifiers", "alt+u")
        boxes, held = [], 0.0
        last_box = None
        while len(boxes) < 4:
            try:
                seen, line = tool.lines.get(timeout=120)
            except queue.Empty:
                break
            title, text = line.split("\t", 1)
            boxes.append((title, text))
            last_box = seen
            box = tool.wait_window(title, timeout=30)
            if box is None:
                raise Failure(f"box {title!r} not on screen")
            tool.key(box, "Return")
            if len(boxes) < 4:
                held += time.monotonic() - seen
        if not check_boxes(boxes):
            raise Failure(f"unexpected boxes: {boxes}")
        wall = last_box - pressed
        memory_peak = tool.peak_memory_kb()
        recs = [r for r in trace.records(offset) if r.get("conn") == conn]
        requests = sum(1 for r in recs if r.get("kind") in REQUEST_KINDS)
        # The same work as the server sees it: from the upgrade's first request to its last,
        # without the three longest pauses between requests (the first three boxes, each shown
        # between two requests). Under Wine without a window manager the box's window also
        # waits for a withdrawal that never comes; this figure leaves that out for both.
        stamps = [trace_time(r["time"]) for r in recs if r.get("kind") in REQUEST_KINDS]
        pauses = sorted((b - a for a, b in zip(stamps, stamps[1:])), reverse=True)
        trace_work = (stamps[-1] - stamps[0]) - sum(pauses[:3]) if len(stamps) > 4 else 0.0
        statements = sum(1 for r in recs if r.get("kind") in ("batch", "rpc"))
        tool.close_window(window)
        tool = None
        for db, vals in env.levels():
            if vals["UPGRADE_DATE"] != "20200702":
                raise Failure(f"{db} left at level {vals['UPGRADE_DATE']}")
        if {db for db, _ in env.levels()} != {SUITE_DB, LAKESIDE_DB}:
            raise Failure("the two suite databases are not both there")
        return {"wall_s": wall, "held_s": held, "work_s": wall - held, "trace_work_s": trace_work, "select1_s": rt,
                "requests": requests, "statements": statements,
                "round_trips_s": requests * rt, "peak_kb": memory_peak, "ready_kb": memory_ready}
    finally:
        if tool is not None:
            tool.kill()
        env.stop()


def measure(display, build, work, program, starts, upgrades):
    """Start to ready beside tsql, alternating on one server, then full two-pass upgrades on
    fresh databases; medians (and minimums of the starts)."""
    # 1. Start to connected and ready, beside tsql, alternating on one server.
    tag = str(len(os.listdir(work)))
    trace_path = os.path.join(work, f"start{tag}.trace.jsonl")
    env = SuiteEnv(build, os.path.join(work, f"start{tag}"), server_args=["--trace", trace_path])
    trace = TraceReader(trace_path)
    conf_dir = os.path.join(work, f"freetds{tag}")
    os.makedirs(conf_dir)
    with open(os.path.join(conf_dir, "freetds.conf"), "w") as f:
        f.write("[global]\n\ttds version = auto\n")
    try:
        tool_start(display, program, env, trace)  # warm-up: first start of the libraries
        tsql_session(env, trace, conf_dir)
        tool_ready, tool_login, tsql_wall, tsql_login = [], [], [], []
        for _ in range(starts):
            # Each start begins on a quiet machine: the previous process has ended and
            # the display and the server have finished with it.
            time.sleep(SETTLE_S)
            r, l = tool_start(display, program, env, trace)
            tool_ready.append(r)
            tool_login.append(l)
            time.sleep(SETTLE_S)
            w, l = tsql_session(env, trace, conf_dir)
            tsql_wall.append(w)
            tsql_login.append(l)
    finally:
        env.stop()
    start = {"runs": starts}
    for key, xs in (("tool_ready_s", tool_ready), ("tool_login_s", tool_login),
                    ("tsql_s", tsql_wall), ("tsql_login_s", tsql_login)):
        start[key] = statistics.median(xs)
        start[key.replace("_s", "_min_s")] = min(xs)
    start["ratio"] = start["tool_ready_s"] / start["tsql_s"]
    start["ratio_min"] = start["tool_ready_min_s"] / start["tsql_min_s"]

    # 2. Full two-pass upgrades, each on fresh databases.
    runs = [full_upgrade(display, build, os.path.join(work, f"upgrade{tag}-{i}"), program) for i in range(upgrades)]
    up = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    up["ratio_wall"] = up["wall_s"] / up["round_trips_s"]
    up["ratio_work"] = up["work_s"] / up["round_trips_s"]
    up["runs"] = upgrades
    return start, up


def ms(s):
    return f"{1000 * s:.1f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--starts", type=int, default=15, help="measured starts of the tool and of tsql")
    ap.add_argument("--upgrades", type=int, default=5, help="measured full upgrades")
    ap.add_argument("--json", help="write the figures to this file")
    ap.add_argument("--windows", action="store_true",
                    help="also schemalift_v10.exe under Wine, in the same run, and its size")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    for t in ("Xvfb", "xdotool", "tsql"):
        if not shutil.which(t):
            print(f"bench_tool: {t} is not installed; skipped")
            return 0
    work = tempfile.mkdtemp(prefix="bench-tool-")
    display = window_driver.Display()
    wine = None
    programs = [("Linux", linux_program(build))]
    if a.windows:
        wine = Wine(build)
        wine.ensure_prefix()
        programs.append(("Windows under Wine", windows_program(wine, display)))
    figures = {}
    try:
        for name, program in programs:
            figures[name] = measure(display, build, work, program, a.starts, a.upgrades)
    except Failure as e:
        print(f"bench_tool: FAILED: {e}")
        return 1
    finally:
        if wine:
            wine.stop()
        display.close()
        shutil.rmtree(work, ignore_errors=True)
    start, up = figures["Linux"]

    today = datetime.date.today().isoformat()
    load = os.getloadavg()[0]
    goal = "met" if start["ratio"] <= 3 else "NOT met"

    def both(key):
        return f"{ms(start[key + '_s'])} ({ms(start[key + '_min_s'])})"

    print(f"Machine: nproc {os.cpu_count()}, load average {load:.1f} at the end, {today}. "
          f"Starts: median (minimum) of {a.starts}; upgrades: median of {a.upgrades}.")
    print()
    print("| Figure | Value |")
    print("|---|---|")
    print(f"| Tool start to connected and ready (`{READY_STATEMENT}` at the server) | {both('tool_ready')} |")
    print(f"| - of which start to the tool's login at the server | {both('tool_login')} |")
    print(f"| tsql login and logout (whole process) | {both('tsql')} |")
    print(f"| - of which start to tsql's login at the server | {both('tsql_login')} |")
    print(f"| Ratio tool / tsql (goal at most 3) | {start['ratio']:.1f} ({start['ratio_min']:.1f}): goal {goal} |")
    print(f"| Two-pass upgrade: wall time, Alt+U to the last box | {ms(up['wall_s'])} |")
    print(f"| - of which the first three boxes waiting for Enter | {ms(up['held_s'])} |")
    print(f"| - work (wall time without the box waits) | {ms(up['work_s'])} |")
    print(f"| - work at the server: first to last request without the three box pauses | {ms(up['trace_work_s'])} |")
    print(f"| Requests of the upgrade in the trace (of them statements) | {up['requests']:.0f} ({up['statements']:.0f}) |")
    print(f"| Round trip of a bare `select 1` (mean of {SELECTS}) | {1000 * up['select1_s']:.3f} ms |")
    print(f"| Sum of the round trips (requests x select 1) | {ms(up['round_trips_s'])} |")
    print(f"| Ratio wall / round trips; work / round trips | {up['ratio_wall']:.1f}; {up['ratio_work']:.1f} |")
    print(f"| Peak memory (VmHWM) after the upgrade; when ready | "
          f"{up['peak_kb'] / 1024:.1f} MiB; {up['ready_kb'] / 1024:.1f} MiB |")
    result = {"nproc": os.cpu_count(), "load_average": load, "date": today, "start": start, "upgrade": up}
    if "Windows under Wine" in figures:
        wstart, wup = figures["Windows under Wine"]
        sizes = {n: os.path.getsize(os.path.join(build, "bin", n)) for n in ("schemalift_v10.exe", "dbdat.exe")}
        linux_size = os.path.getsize(os.path.join(build, "bin", "schemalift_v10"))
        print()
        print("| Figure, same run | Linux (Qt) | Windows under Wine (Win32) |")
        print("|---|---|---|")
        print(f"| Start to connected and ready | {both('tool_ready')} | "
              f"{ms(wstart['tool_ready_s'])} ({ms(wstart['tool_ready_min_s'])}) |")
        print(f"| - beside tsql (ratio) | {start['ratio']:.1f} | {wstart['tool_ready_s'] / start['tsql_s']:.1f} |")
        print(f"| Two-pass upgrade: work (wall time without the box waits) | {ms(up['work_s'])} | {ms(wup['work_s'])} |")
        print(f"| - work at the server: first to last request without the three box pauses | "
              f"{ms(up['trace_work_s'])} | {ms(wup['trace_work_s'])} |")
        print(f"| - wall time, Alt+U to the last box | {ms(up['wall_s'])} | {ms(wup['wall_s'])} |")
        print(f"| - requests (of them statements) | {up['requests']:.0f} ({up['statements']:.0f}) | "
              f"{wup['requests']:.0f} ({wup['statements']:.0f}) |")
        print(f"| Peak memory (VmHWM) after the upgrade; when ready | {up['peak_kb'] / 1024:.1f} MiB; "
              f"{up['ready_kb'] / 1024:.1f} MiB | {wup['peak_kb'] / 1024:.1f} MiB; {wup['ready_kb'] / 1024:.1f} MiB |")
        print(f"| Executable size | {linux_size / 1024:.0f} KiB (and the Qt libraries) | "
              f"{sizes['schemalift_v10.exe'] / 1024:.0f} KiB, static (dbdat.exe {sizes['dbdat.exe'] / 1024:.0f} KiB) |")
        result["windows"] = {"start": wstart, "upgrade": wup, "sizes": sizes}
    if a.json:
        with open(a.json, "w") as f:
            json.dump(result, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
