#!/usr/bin/env python3
"""quillo-server against nginx, both on loopback, serving the same room list and
the same 10 KB and 1 MB transcripts; wrk drives each in turn.

Each measurement runs a few seconds; every scenario has a warm-up and a fixed
number of rounds that alternate which server goes first, and the table shows the
medians and the ratio ours/nginx, measured in the same run. Then: a normal request
while 70 clients hold half-sent requests, and say appends with durable commits,
checked against the database's commit order.

    python3 bench/server/bench.py --server build/bin/quillo-server
"""

import argparse
import http.client
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

WORDS = ("hello all anyone here today meeting later build test passed failed lunch "
         "coffee server client room lobby joined left thanks sure maybe tomorrow "
         "deploy review merge branch fixed broken works again nice see you soon "
         "what when where why how the a is it on in at for to of and but with").split()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    """Resident memory of pid and its children (nginx's workers), in KiB."""
    total = 0
    pids = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Ours:
    name = "quillo-server"

    def __init__(self, binary, workdir):
        self.log = open(os.path.join(workdir, "quillo-server.log"), "wb")
        self.data = os.path.join(workdir, "data")
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--data", self.data],
            stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            raise SystemExit(f"quillo-server did not start: {line!r}")
        self.port = int(m.group(1))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        self.log.close()
        return code


class Nginx:
    name = "nginx"

    def __init__(self, workdir, workers):
        self.port = free_port()
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            conf = f.read()
        conf = (conf.replace("@DIR@", workdir).replace("@PORT@", str(self.port))
                .replace("@WORKERS@", str(workers))
                .replace("@USER@", "user root;" if os.getuid() == 0 else ""))
        path = os.path.join(workdir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        # In the foreground, so that its process id is ours to stop.
        self.proc = subprocess.Popen(
            ["nginx", "-p", workdir, "-c", path, "-e", os.path.join(workdir, "nginx-error.log"),
             "-g", "daemon off;"])
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("nginx did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)  # graceful: finish, then exit
        return self.proc.wait(timeout=30)


def say_lines(port, room, target_bytes, seed):
    """Says chat-like lines into room until its transcript holds target_bytes."""
    rng = random.Random(seed)
    conn = http.client.HTTPConnection("127.0.0.1", port)
    size = 0
    quoted_room = urllib.parse.quote(room, safe="")
    while size < target_bytes:
        line = "<Guest%d> %s" % (rng.randrange(10000),
                                 " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 16))))
        conn.request("GET", f"/talk.php?room={quoted_room}&text={urllib.parse.quote_plus(line)}")
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            raise SystemExit(f"say failed: {reply.status}")
        size += len(line) + 2
    conn.close()


def fetch(port, path, gzip=False):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", path, headers={"Accept-Encoding": "gzip"} if gzip else {})
    reply = conn.getresponse()
    body = reply.read()
    encoding = reply.getheader("Content-Encoding")
    conn.close()
    if encoding == "gzip":
        body = zlib.decompress(body, 16 + 15)
    return reply.status, encoding, body


def parse_latency(text):
    """wrk's "812.00us", "1.23ms", "2.01s" in milliseconds."""
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def run_wrk(port, path, seconds, connections, headers=(), script=None, threads=2):
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
           "--timeout", "5s"]
    for h in headers:
        cmd += ["-H", h]
    if script:
        cmd += ["-s", script]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = parse_latency(re.search(r"\s99%\s+([\d.]+\w+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    total = int(re.search(r"(\d+) requests in", out).group(1))
    return {"rps": rps, "p99": p99, "non2xx": int(bad.group(1)) if bad else 0,
            "errors": sum(int(g) for g in errors.groups()) if errors else 0, "requests": total}


def held_half_requests(port, count):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /small.txt?random=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow")
        socks.append(s)
    return socks


def normal_request_ms(port):
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/rooms.txt?random=42", headers={"Connection": "close"})
    reply = conn.getresponse()
    reply.read()
    conn.close()
    assert reply.status == 200
    return (time.perf_counter() - start) * 1000


APPEND_SCRIPT = r"""
local count = 0
function setup(thread)
  count = count + 1
  thread:set("id", count)
end
n = 0
function request()
  n = n + 1
  return wrk.format("GET", "/talk.php?room=appends&text=%3Cbench%3E+t" .. id .. "+n" .. n .. "+a+line+of+chat")
end
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default=os.path.join(HERE, "../../build/bin/quillo-server"))
    parser.add_argument("--seconds", type=int, default=3, help="length of each measurement")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--only", help="run only the scenarios whose title contains this text, "
                        "and skip the half-sent and append measurements")
    args = parser.parse_args()
    subprocess.run(["bash", os.path.join(HERE, "../../scripts/install-deps.sh"), "bench"], check=True)
    # nginx lives in /usr/sbin, off an ordinary user's PATH.
    os.environ["PATH"] += os.pathsep + "/usr/sbin"
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed (bash scripts/install-deps.sh bench)")

    workdir = tempfile.mkdtemp(prefix="quillo-bench-")
    os.chmod(workdir, 0o755)
    os.makedirs(os.path.join(workdir, "www"))
    ours = nginx = None
    try:
        ours = Ours(os.path.abspath(args.server), workdir)
        print(f"preparing transcripts in quillo-server (port {ours.port}) ...", flush=True)
        for room in ["small", "big", "appends"] + [f"team room {i}" for i in range(12)]:
            fetch(ours.port, "/newroom.php?pass=vasko&name=" + urllib.parse.quote(room, safe=""))
        say_lines(ours.port, "small", 10 * 1024, 1)
        say_lines(ours.port, "big", 1024 * 1024, 2)
        for name in ("rooms", "small", "big"):
            status, _, body = fetch(ours.port, f"/{name}.txt")
            with open(os.path.join(workdir, "www", f"{name}.txt"), "wb") as f:
                f.write(body)
        nginx = Nginx(workdir, os.cpu_count() or 1)

        # Both must serve the same bytes, compressed or not.
        for name in ("rooms", "small", "big"):
            for gzip in (False, True):
                a, b = fetch(ours.port, f"/{name}.txt?random=7", gzip), fetch(nginx.port, f"/{name}.txt?random=7", gzip)
                if a[2] != b[2]:
                    raise SystemExit(f"{name}.txt differs between the servers (gzip={gzip})")
        sizes = {n: os.path.getsize(os.path.join(workdir, "www", f"{n}.txt")) for n in ("rooms", "small", "big")}
        print(f"room list {sizes['rooms']} B, small transcript {sizes['small']} B, big transcript {sizes['big']} B")
        print(f"wrk: {args.connections} connections, {args.seconds} s per measurement, "
              f"median of {args.rounds} rounds, servers alternating\n", flush=True)

        close = ["Connection: close"]
        gz = ["Accept-Encoding: gzip"]
        scenarios = [
            ("room list, new connection each", "/rooms.txt?random=123456", close, 1.0),
            ("10 KB transcript, new connection each", "/small.txt?random=123456", close, 1.0),
            ("room list, keep-alive", "/rooms.txt?random=123456", [], 1.5),
            ("10 KB transcript, keep-alive", "/small.txt?random=123456", [], 1.5),
            ("1 MB transcript, keep-alive", "/big.txt?random=123456", [], None),
            ("1 MB transcript, gzip, keep-alive", "/big.txt?random=123456", gz, 5.0),
        ]
        header = (f"{'scenario':40} {'ours req/s':>11} {'nginx req/s':>12} {'ratio':>6} {'target':>7} "
                  f"{'ours p99':>9} {'nginx p99':>10} {'ours RSS':>9} {'nginx RSS':>10}")
        print(header)
        print("-" * len(header))
        rss_ok = True
        for title, path, headers, target in scenarios:
            if args.only and args.only not in title:
                continue
            for server in (ours, nginx):  # warm-up
                run_wrk(server.port, path, 1, args.connections, headers)
            results = {ours: [], nginx: []}
            rss = {ours: [], nginx: []}
            for r in range(args.rounds):
                order = (ours, nginx) if r % 2 == 0 else (nginx, ours)
                for server in order:
                    res = run_wrk(server.port, path, args.seconds, args.connections, headers)
                    if res["non2xx"] or res["errors"]:
                        print(f"  ! {server.name}: {res['non2xx']} non-2xx, {res['errors']} socket errors")
                    results[server].append(res)
                    rss[server].append(rss_kb(server.proc.pid))
            med = {s: statistics.median(x["rps"] for x in results[s]) for s in results}
            p99 = {s: statistics.median(x["p99"] for x in results[s]) for s in results}
            mem = {s: max(rss[s]) for s in rss}
            ratio = med[ours] / med[nginx]
            mark = "" if target is None else (f">={target:.1f} " + ("ok" if ratio >= target else "MISS"))
            rss_ok = rss_ok and mem[ours] < mem[nginx]
            print(f"{title:40} {med[ours]:11.0f} {med[nginx]:12.0f} {ratio:5.2f}x {mark:>7} "
                  f"{p99[ours]:7.2f}ms {p99[nginx]:8.2f}ms {mem[ours]/1024:7.1f}MB {mem[nginx]/1024:8.1f}MB",
                  flush=True)
        print(f"\nRSS ours < nginx in every scenario: {'ok' if rss_ok else 'MISS'} "
              f"(nginx: master + {os.cpu_count()} workers; ours: one process)")
        if args.only:
            return

        print("\nA normal request while 70 clients hold half-sent requests:")
        for server in (ours, nginx):
            held = held_half_requests(server.port, 70)
            try:
                time.sleep(0.2)
                times = [normal_request_ms(server.port) for _ in range(20)]
            finally:
                for s in held:
                    s.close()
            worst = max(times)
            verdict = ("ok" if worst < 50 else "MISS") if server is ours else ""
            print(f"  {server.name:14} median {statistics.median(times):6.2f} ms, worst of 20 {worst:6.2f} ms"
                  f"{'  (target < 50 ms: ' + verdict + ')' if verdict else ''}")

        script = os.path.join(workdir, "append.lua")
        with open(script, "w") as f:
            f.write(APPEND_SCRIPT)
        res = run_wrk(ours.port, "/", args.seconds, 8, script=script)
        time.sleep(1)  # says that wrk cut off may still be committing
        _, _, transcript = fetch(ours.port, "/appends.txt")
        db = sqlite3.connect(f"file:{ours.data}/quillo.db?mode=ro", uri=True)
        stored = [row[0] for row in db.execute(
            "SELECT l.text FROM lines l JOIN rooms r ON r.id = l.room_id WHERE r.name = ? ORDER BY l.id",
            (b"appends",))]
        db.close()
        served = transcript.split(b"\r\n")[:-1]
        same_order = served == [bytes(s) for s in stored]
        unique = len(set(served)) == len(served)
        print(f"\nSay appends, 8 connections, durable commits: {res['rps']:.0f} appends/s, "
              f"p99 {res['p99']:.2f} ms; {len(served)} lines stored; transcript order == commit order: "
              f"{'yes' if same_order else 'NO'}; every line once: {'yes' if unique else 'NO'}")
        if res["non2xx"] or res["errors"]:
            print(f"  ! {res['non2xx']} non-2xx, {res['errors']} socket errors")
    finally:
        for server in (nginx, ours):
            if server:
                server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
