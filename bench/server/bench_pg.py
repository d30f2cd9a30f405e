#!/usr/bin/env python3
"""quillo-server on SQLite, on PostgreSQL, and two of them sharing PostgreSQL.

For each setup: says/s (each say committed before its 200) and unchanged-poll
req/s (the transcript asked again with the ETag of the last reply, when the
server gives one), with Connection: close as the client does: says driven by
wrk, polls by bench_close_load.
Then the time from a say's 200 on server A to the line's first appearance in
server B's transcript, polled without pause over a kept-alive connection.

Each figure stands next to its floor, measured in the same run:
  says on PostgreSQL  pgbench committing the same one-line INSERT, same clients
  says on SQLite      one-line commits in a loop (WAL, synchronous=FULL)
  polls               nginx revalidating a static file of the transcript's size
  A->B visibility     one poll's round trip on B (no visibility can be quicker)
Every measurement has a warm-up and a fixed number of rounds; the medians are shown.
The cluster is a throwaway one (scripts/pgcluster.sh) with fsync on, like SQLite's FULL.

Where a say's time goes: each server logs at its stop how many commits of lines it
made, how many lines and milliseconds each took, and how many waits for the disk
acknowledged them (a commit is one round trip: one prepared statement); the table
shows those figures for the whole run of each setup.

    python3 -m bench.server.bench_pg --server build/bin/quillo-server
"""

import argparse
import http.client
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CLUSTER = os.path.join(ROOT, "scripts", "pgcluster.sh")
from bench import benchlib

SAY_LUA = """
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/talk.php?room=lobby&text=bench+" .. math.random(1000000) .. "+" .. n,
                    {["Connection"] = "close"})
end
"""


def Server(binary, args, env, log_path):
    """quillo-server on a free loopback port."""
    return PgServer(binary, args, log_path, env=env)


class PgServer(benchlib.QuilloServer):
    """A server whose log, once it has stopped, tells how its writer batched."""

    def writer_figures(self):
        """(lines per commit, ms per commit, lines per wait for the disk) from the log of a stopped server."""
        with open(self.log, encoding="utf-8", errors="replace") as f:
            match = re.search(r"writer: \d+ commits of \d+ said lines, ([\d.]+) lines and ([\d.]+) ms per commit; "
                              r"\d+ waits for the disk, ([\d.]+) lines each", f.read())
        return tuple(float(x) for x in match.groups()) if match else (0.0, 0.0, 0.0)


def Nginx(workdir, body):
    """A private nginx serving one static file, for the poll floor: a worker per core, as
    quillo-server has a thread per core."""
    os.makedirs(os.path.join(workdir, "www"))
    with open(os.path.join(workdir, "www", "lobby.txt"), "wb") as f:
        f.write(body)
    return benchlib.Nginx(workdir, os.path.join(workdir, "www"), workers=os.cpu_count() or 1,
                          access_log=os.path.join(workdir, "access.log"))


def get(port, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path, headers=headers or {})
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    return reply.status, dict(reply.getheaders()), body


def wrk_many(jobs, seconds):
    """Runs wrk jobs (port, path, headers, script) at once; the sum of req/s and of non-2xx/3xx replies."""
    procs = []
    for port, path, headers, script, connections in jobs:
        cmd = ["wrk", "-t", "1", "-c", str(connections), "-d", f"{seconds}s"]
        for header in headers:
            cmd += ["-H", header]
        if script:
            cmd += ["-s", script]
        cmd.append(f"http://127.0.0.1:{port}{path}")
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    rate, bad = 0.0, 0
    for proc in procs:
        out = proc.communicate()[0]
        match = re.search(r"Requests/sec:\s+([\d.]+)", out)
        if not match:
            raise SystemExit("wrk failed:\n" + out)
        rate += float(match.group(1))
        failed = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
        bad += int(failed.group(1)) if failed else 0
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        bad += sum(int(x) for x in errors.groups()) if errors else 0
    return rate, bad


def measure(run, rounds):
    results = benchlib.measure(run, rounds)
    return benchlib.median([r[0] for r in results]), sum(r[1] for r in results)


def says(ports, connections, seconds, rounds, workdir):
    script = os.path.join(workdir, "say.lua")
    with open(script, "w") as f:
        f.write(SAY_LUA)
    each = max(1, connections // len(ports))
    return measure(lambda: wrk_many([(p, "/", [], script, each) for p in ports], seconds), rounds)


def close_load_many(tool, jobs, seconds, workdir):
    """One request per connection, read to the close (a 304 that carries its
    body's Content-Length confuses wrk): the sum of req/s and of replies that
    were neither the expected status nor complete."""
    procs = []
    for i, (port, request, connections, expected) in enumerate(jobs):
        path = os.path.join(workdir, f"request{i}.bin")
        with open(path, "wb") as f:
            f.write(request)
        procs.append((subprocess.Popen([tool, str(port), str(seconds), str(connections), path],
                                       stdout=subprocess.PIPE, text=True), expected))
    rate, bad = 0.0, 0
    for proc, expected in procs:
        out = proc.communicate()[0]
        m = re.match(r"requests (\d+) seconds ([\d.]+) statuses(.*) errors (\d+)", out)
        if not m:
            raise SystemExit("bench_close_load failed: " + out)
        statuses = dict(tuple(map(int, x.split(":"))) for x in m.group(3).split())
        rate += int(m.group(1)) / float(m.group(2))
        bad += int(m.group(4)) + sum(n for status, n in statuses.items() if status != expected)
    return rate, bad


def polls(tool, ports, connections, seconds, rounds, workdir):
    jobs = []
    for port in ports:
        # Says that were still queued when the say load stopped are being
        # committed: wait until the transcript has settled.
        etag, previous = None, ""
        while etag != previous:
            previous = etag
            time.sleep(0.3)
            status, headers, _ = get(port, "/lobby.txt?random=1")
            etag = {k.lower(): v for k, v in headers.items()}.get("etag")
        request = ("GET /lobby.txt?random=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   + (f"If-None-Match: {etag}\r\n" if etag else "") + "\r\n").encode()
        jobs.append((port, request, max(1, connections // len(ports)), 304 if etag else 200))
    return measure(lambda: close_load_many(tool, jobs, seconds, workdir), rounds), bool(etag)


def pgbench_floor(url, env, connections, seconds, rounds, workdir):
    script = os.path.join(workdir, "insert.sql")
    with open(script, "w") as f:
        f.write("INSERT INTO lines (room_id, text) VALUES (1, 'pgbench line');\n")
    bindir = sorted(d for d in (f"/usr/lib/postgresql/{v}/bin" for v in os.listdir("/usr/lib/postgresql"))
                    if os.path.exists(d + "/pgbench"))[-1]

    def run():
        out = subprocess.run([bindir + "/pgbench", "-n", "-c", str(connections), "-j", "2", "-T", str(seconds),
                              "-f", script, url], env=env, capture_output=True, text=True)
        match = re.search(r"tps = ([\d.]+)", out.stdout)
        if not match:
            raise SystemExit("pgbench failed:\n" + out.stdout + out.stderr)
        return float(match.group(1)), 0
    return measure(run, rounds)


def sqlite_floor(workdir, seconds, rounds):
    db = sqlite3.connect(os.path.join(workdir, "floor.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE IF NOT EXISTS lines (id INTEGER PRIMARY KEY, text BLOB)")

    def run():
        count, end = 0, time.monotonic() + seconds
        while time.monotonic() < end:
            db.execute("INSERT INTO lines (text) VALUES (?)", (b"sqlite line",))
            count += 1
        return count / seconds, 0
    return measure(run, rounds)


def visibility(a, b, trials):
    """Milliseconds from a say's 200 on a to its first sight in b's transcript, and b's poll round trips."""
    get(a, "/newroom.php?pass=vasko&name=latency")
    say = http.client.HTTPConnection("127.0.0.1", a, timeout=30)
    poll = http.client.HTTPConnection("127.0.0.1", b, timeout=30)
    delays, round_trips = [], []
    for i in range(trials + 10):
        text = f"seen+{i}"
        say.request("GET", f"/talk.php?room=latency&text={text}")
        reply = say.getresponse()
        reply.read()
        acknowledged = time.perf_counter()
        if reply.status != 200:
            raise SystemExit(f"say failed with {reply.status}")
        wanted = f"seen {i}\r\n".encode()
        while True:
            started = time.perf_counter()
            poll.request("GET", "/latency.txt?random=1")
            body = poll.getresponse().read()
            now = time.perf_counter()
            round_trips.append(now - started)
            if body.endswith(wanted):
                break
        if i >= 10:  # the first ten warm up
            delays.append(now - acknowledged)
    say.close()
    poll.close()
    ms = sorted(d * 1000 for d in delays)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return statistics.median(ms), p99, statistics.median(round_trips) * 1000


def fill(port, lines):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for i in range(lines):
        conn.request("GET", f"/talk.php?room=lobby&text=history+line+{i}+of+some+ordinary+length")
        conn.getresponse().read()
    conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "bin", "quillo-server"))
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--trials", type=int, default=200, help="says timed from A to B")
    parser.add_argument("--load-tool", default=os.path.join(ROOT, "build", "bin", "bench_close_load"),
                        help="bench_close_load, built with the benchmarks")
    args = parser.parse_args()
    benchlib.find_tools("wrk", "nginx", args.load_tool)

    workdir = tempfile.mkdtemp(prefix="quillo-bench-pg-")
    os.chmod(workdir, 0o711)  # the cluster inside runs as another user when we are root
    cluster = os.path.join(workdir, "pg")
    servers = []
    try:
        started = subprocess.run(["bash", CLUSTER, "start", cluster, "--durable"], capture_output=True, text=True)
        if started.returncode != 0:
            raise SystemExit("cannot start a PostgreSQL cluster: " + started.stderr)
        url = started.stdout.strip()
        env = dict(os.environ, PGPASSWORD=open(os.path.join(cluster, "password")).read().strip())

        def start(name, extra):
            server = Server(args.server, extra, env, os.path.join(workdir, name + ".log"))
            servers.append(server)
            return server

        rows = []
        lite = start("sqlite", ["--data", os.path.join(workdir, "data")])
        fill(lite.port, 300)
        body = get(lite.port, "/lobby.txt?random=1")[2]
        rows.append(("1 on SQLite", says([lite.port], args.connections, args.seconds, args.rounds, workdir),
                     polls(args.load_tool, [lite.port], args.connections, args.seconds, args.rounds, workdir)))
        lite.stop()
        figures = {"1 on SQLite": [lite.writer_figures()]}

        one = start("pg-a", ["--database", url])
        fill(one.port, 300)
        rows.append(("1 on PostgreSQL", says([one.port], args.connections, args.seconds, args.rounds, workdir),
                     polls(args.load_tool, [one.port], args.connections, args.seconds, args.rounds, workdir)))
        two = start("pg-b", ["--database", url])
        rows.append(("2 on PostgreSQL", says([one.port, two.port], args.connections, args.seconds, args.rounds,
                                             workdir),
                     polls(args.load_tool, [one.port, two.port], args.connections, args.seconds, args.rounds, workdir)))
        median, p99, round_trip = visibility(one.port, two.port, args.trials)
        for server in servers:
            server.stop()
        # The first server ran through both PostgreSQL setups: its figures cover both.
        figures["1 on PostgreSQL"] = [one.writer_figures()]
        figures["2 on PostgreSQL"] = [one.writer_figures(), two.writer_figures()]

        pg_floor = pgbench_floor(url, env, args.connections, args.seconds, args.rounds, workdir)
        lite_floor = sqlite_floor(workdir, args.seconds, args.rounds)
        nginx = Nginx(os.path.join(workdir, "nginx"), body)
        try:
            nginx_polls = polls(args.load_tool, [nginx.port], args.connections, args.seconds, args.rounds, workdir)
        finally:
            nginx.stop()

        cores = os.cpu_count()
        print(f"{cores} cores; {args.connections} connections, {args.rounds} rounds of {args.seconds} s after a "
              f"warm-up, medians; Connection: close")
        print(f"{'setup':<17} {'says/s':>9} {'say floor/s':>12} {'says/floor':>11} {'polls/s':>9} "
              f"{'nginx polls/s':>14} {'polls/nginx':>12}  failed  lines/commit  ms/commit  lines/disk wait")
        one_server = rows[1][1][0]
        for name, (say_rate, say_bad), ((poll_rate, poll_bad), revalidated) in rows:
            floor = lite_floor[0] if "SQLite" in name else pg_floor[0]
            per = " + ".join(f"{lines:.1f}" for lines, _, _ in figures[name])
            ms = " + ".join(f"{ms:.2f}" for _, ms, _ in figures[name])
            waits = " + ".join(f"{w:.1f}" for _, _, w in figures[name])
            print(f"{name:<17} {say_rate:>9.0f} {floor:>12.0f} {say_rate / floor:>11.2f} {poll_rate:>9.0f} "
                  f"{nginx_polls[0][0]:>14.0f} {poll_rate / nginx_polls[0][0]:>12.2f}  {say_bad + poll_bad:>6}"
                  f"  {per:>12}  {ms:>9}  {waits:>15}")
        print(f"two servers on PostgreSQL / one: {rows[2][1][0] / one_server:.2f}")
        print(f"polls {'revalidated (If-None-Match, 304)' if rows[0][2][1] else 'plain (the server gave no ETag)'}; "
              "say floors: pgbench one-line INSERT commits, SQLite one-line commits in a loop")
        print(f"say on A to first sight on B, {args.trials} says: median {median:.1f} ms, p99 {p99:.1f} ms "
              f"(floor: one poll round trip on B, median {round_trip:.2f} ms)")
    finally:
        for server in servers:
            server.stop()
        subprocess.run(["bash", CLUSTER, "remove", cluster], capture_output=True)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
