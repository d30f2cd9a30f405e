#!/usr/bin/env python3
"""quillo-server against nginx, both on loopback, serving the same room list and
the same 10 KB and 1 MB transcripts; wrk drives each in turn.

Each measurement runs a few seconds; every scenario has a warm-up and a fixed
number of rounds that alternate which server goes first, and the table shows the
medians and the ratio ours/nginx, measured in the same run. Then: a normal request
while 70 clients hold half-sent requests, and say appends with durable commits,
checked against the database's commit order.

    python3 -m bench.server.bench --server build/bin/quillo-server
"""

import argparse
import http.client
import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
from bench import benchlib

WORDS = ("hello all anyone here today meeting later build test passed failed lunch "
         "coffee server client room lobby joined left thanks sure maybe tomorrow "
         "deploy review merge branch fixed broken works again nice see you soon "
         "what when where why how the a is it on in at for to of and but with").split()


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


class Ours(benchlib.QuilloServer):
    def __init__(self, binary, workdir, data=None, extra=()):
        self.data = data or os.path.join(workdir, "data")
        super().__init__(binary, ["--data", self.data, *extra], os.path.join(workdir, "quillo-server.log"))


# nginx as the reference: the same files, sent as quillo-server sends them,
# and, as both servers do, a log line per request written to a file.
NGINX_HTTP = """
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    gzip on;
    gzip_types text/plain;
    gzip_min_length 4096;
"""


def Nginx(workdir, workers):
    return benchlib.Nginx(os.path.join(workdir, "nginx"), os.path.join(workdir, "www"), workers=workers,
                          http=NGINX_HTTP, access_log=os.path.join(workdir, "nginx-access.log"))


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


def run_wrk(port, path, seconds, connections, headers=(), script=None, threads=2):
    return benchlib.run_wrk(f"http://127.0.0.1:{port}{path}", seconds, connections, headers, script, threads)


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


# The request the client sends for a transcript, byte for byte, with the
# Connection: close that ends each of its transfers.
def client_request(port, path, accept_encoding=True, etag=None, method="GET"):
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}",
             "User-Agent: Vorlane Quillo 1.00 - www.example.com", "Accept: */*"]
    if accept_encoding:
        lines.append("Accept-Encoding: deflate, gzip, br, zstd")
    if etag:
        lines.append(f"If-None-Match: {etag}")
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def wire_exchange(port, request):
    """Bytes sent and received for one request on its own connection, the status and the ETag."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head = reply.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    status = int(head.split()[1])
    etag = re.search(r"(?im)^etag:\s*(.+?)\s*$", head)
    return len(request) + len(reply), status, etag.group(1) if etag else None


cpu_seconds = benchlib.cpu_seconds


def fill_history(data, rooms, bytes_each, seed):
    """Writes chat lines straight into the database (far quicker than saying
    them), about bytes_each per room, interleaved as a team's rooms would be."""
    rng = random.Random(seed)
    pool = ["<Guest%d> %s" % (rng.randrange(10000),
                              " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 16))))
            for _ in range(20000)]
    db = sqlite3.connect(os.path.join(data, "quillo.db"))
    ids = [db.execute("SELECT id FROM rooms WHERE name = ?", (r.encode(),)).fetchone()[0] for r in rooms]
    per_line = sum(len(p) + 2 for p in pool) / len(pool)
    count = int(bytes_each * len(rooms) / per_line)
    rows = ((ids[i % len(ids)], f"{pool[i % len(pool)]} #{i}".encode()) for i in range(count))
    with db:
        db.executemany("INSERT INTO lines (room_id, text) VALUES (?, ?)", rows)
    db.close()


def new_data_folder(binary, workdir, name, rooms):
    """A data folder made by the server itself, holding the given rooms."""
    data = os.path.join(workdir, name)
    server = Ours(binary, workdir, data)
    for room in rooms:
        fetch(server.port, "/newroom.php?pass=vasko&name=" + urllib.parse.quote(room, safe=""))
    server.stop()
    return data


def first_answer_seconds(server, room):
    """From the server's start to its first transcript reply."""
    while True:
        try:
            status, _, _ = fetch(server.port, "/" + urllib.parse.quote(room) + ".txt?random=1")
            if status == 200:
                return time.perf_counter() - server.started
        except OSError:
            time.sleep(0.005)


def close_load(tool, port, request, seconds, connections, workdir):
    """Requests per second of one request per connection, read to the close."""
    path = os.path.join(workdir, "request.bin")
    with open(path, "wb") as f:
        f.write(request)
    out = subprocess.run([tool, str(port), str(seconds), str(connections), path],
                         capture_output=True, text=True, check=True).stdout
    m = re.match(r"requests (\d+) seconds ([\d.]+) statuses(.*) errors (\d+)", out)
    statuses = dict(tuple(map(int, x.split(":"))) for x in m.group(3).split())
    return {"requests": int(m.group(1)), "rps": int(m.group(1)) / float(m.group(2)),
            "statuses": statuses, "errors": int(m.group(4))}


def scale(args, workdir):
    binary = os.path.abspath(args.server)
    print("== A room with 10 MB of history: bytes on the wire and CPU per poll ==", flush=True)
    data = new_data_folder(binary, workdir, "ten", ["big"])
    fill_history(data, ["big"], 10 * 1024 * 1024, 3)
    rows = {}
    servers = {}
    try:
        for label, window in (("window", []), ("whole history", ["--transcript-window", "0"])):
            server = servers[label] = Ours(binary, workdir, data, window)
            path = "/big.txt?random=123456"
            row = rows[label] = {}
            row["plain"], _, _ = wire_exchange(server.port, client_request(server.port, path, False))
            row["gzip"], _, etag = wire_exchange(server.port, client_request(server.port, path))
            fetch(server.port, "/talk.php?room=big&text=" + urllib.parse.quote_plus("<bench> news"))
            row["plain after say"], _, _ = wire_exchange(server.port, client_request(server.port, path, False))
            row["gzip after say"], _, new_etag = wire_exchange(server.port, client_request(server.port, path))
            row["gzip, stale tag"], _, _ = wire_exchange(server.port, client_request(server.port, path, etag=etag))
            row["unchanged, revalidated"], status, _ = wire_exchange(
                server.port, client_request(server.port, path, etag=new_etag))
            if status != 304:
                raise SystemExit(f"an unchanged poll got {status}, not 304")
            if label == "window":
                _, _, window_text = fetch(server.port, path)
                with open(os.path.join(workdir, "www", "window.txt"), "wb") as f:
                    f.write(window_text)
            server.stop()
            del servers[label]
        print(f"{'request + reply bytes':26} {'window (now)':>14} {'whole history (as before)':>26}")
        for key in rows["window"]:
            print(f"{key:26} {rows['window'][key]:14,} {rows['whole history'][key]:26,}")
        target = rows["window"]["unchanged, revalidated"] < 400
        print(f"unchanged poll under 400 bytes: {'ok' if target else 'MISS'}; "
              f"before, an unchanged poll cost a full reply (no ETag)\n", flush=True)

        ours = Ours(binary, workdir, data)
        nginx = Nginx(workdir, os.cpu_count() or 1)
        servers = {"ours": ours, "nginx": nginx}
        try:
            # Each server's poll as the client sends it, and its revalidation
            # with the ETag that server gave.
            polls = {}
            for name, server, target_path in (("ours", ours, "/big.txt?random=123456"),
                                              ("nginx", nginx, "/window.txt?random=123456")):
                _, _, tag = wire_exchange(server.port, client_request(server.port, target_path))
                revalidate = client_request(server.port, target_path, etag=tag)
                _, status, _ = wire_exchange(server.port, revalidate)
                if status != 304:
                    raise SystemExit(f"{name} answered its own ETag with {status}, not 304")
                polls[name] = {"full window, gzip": client_request(server.port, target_path),
                               "full window, plain": client_request(server.port, target_path, False),
                               "unchanged, revalidated": revalidate}
            print(f"{'server CPU per poll, one per connection':46} {'ours':>10} {'nginx':>10}")
            for title in polls["ours"]:
                per = {}
                for name, server in servers.items():
                    pids = [server.proc.pid] + children(server.proc.pid)
                    before = sum(cpu_seconds(p) for p in pids)
                    res = close_load(args.load_tool, server.port, polls[name][title], args.seconds, 8, workdir)
                    per[name] = (sum(cpu_seconds(p) for p in pids) - before) / max(1, res["requests"]) * 1e6
                print(f"{title:46} {per['ours']:8.1f}us {per['nginx']:8.1f}us", flush=True)

            print(f"\n{'unchanged polls, If-None-Match, Connection: close':50} {'ours req/s':>11} "
                  f"{'nginx req/s':>12} {'ratio':>6}")
            for name, server in servers.items():  # warm-up
                close_load(args.load_tool, server.port, polls[name]["unchanged, revalidated"], 1,
                           args.connections, workdir)
            results = {"ours": [], "nginx": []}
            for r in range(args.rounds):
                for name in (("ours", "nginx") if r % 2 == 0 else ("nginx", "ours")):
                    res = close_load(args.load_tool, servers[name].port, polls[name]["unchanged, revalidated"],
                                     args.seconds, args.connections, workdir)
                    if res["errors"] or set(res["statuses"]) != {304}:
                        print(f"  ! {name}: statuses {res['statuses']}, {res['errors']} errors")
                    results[name].append(res["rps"])
            med = {n: benchlib.median(v) for n, v in results.items()}
            ratio = med["ours"] / med["nginx"]
            window_size = os.path.getsize(os.path.join(workdir, "www", "window.txt"))
            print(f"{'window of ' + format(window_size, ',') + ' B, ' + str(args.connections) + ' at once':50} "
                  f"{med['ours']:11.0f} {med['nginx']:12.0f} {ratio:5.2f}x  (target >= 1.0x: "
                  f"{'ok' if ratio >= 1.0 else 'MISS'})\n", flush=True)
        finally:
            ours.stop()
            nginx.stop()
            servers = {}

        print("== 100 MB of history in 10 rooms: memory and restart ==", flush=True)
        rooms = [f"team {i}" for i in range(10)]
        data = new_data_folder(binary, workdir, "hundred", rooms)
        started = time.perf_counter()
        fill_history(data, rooms, 10 * 1024 * 1024, 4)
        print(f"(history written straight into SQLite in {time.perf_counter() - started:.1f} s)")
        print(f"{'':34} {'window (now)':>13} {'whole history':>14} {'nginx (floor)':>14}")
        figures = {}
        for label, extra in (("window", []), ("whole", ["--transcript-window", "0"])):
            times = []
            for _ in range(2):  # a first start, then a restart
                server = Ours(binary, workdir, data, extra)
                times.append(first_answer_seconds(server, rooms[0]))
                rss_start = rss_kb(server.proc.pid)
                if len(times) == 2:
                    break
                server.stop()
            for room in rooms:
                quoted = "/" + urllib.parse.quote(room) + ".txt?random=9"
                for coding in (None, "gzip", "deflate"):
                    conn = http.client.HTTPConnection("127.0.0.1", server.port)
                    conn.request("GET", quoted, headers={"Accept-Encoding": coding} if coding else {})
                    conn.getresponse().read()
                    conn.close()
            figures[label] = {"first start": times[0], "restart": times[1], "rss start": rss_start,
                              "rss": rss_kb(server.proc.pid)}
            server.stop()
        # nginx's floor: the same ten windows as static files.
        for i in range(len(rooms)):
            with open(os.path.join(workdir, "www", f"room{i}.txt"), "wb") as f:
                f.write(window_text)
        nginx_started = time.perf_counter()
        nginx = Nginx(workdir, os.cpu_count() or 1)
        while True:
            try:
                if fetch(nginx.port, "/room0.txt")[0] == 200:
                    break
            except OSError:
                time.sleep(0.005)
        nginx_start = time.perf_counter() - nginx_started
        for i in range(10):
            for gzip in (False, True):
                fetch(nginx.port, f"/room{i}.txt", gzip)
        nginx_rss = rss_kb(nginx.proc.pid)
        nginx.stop()
        w, h = figures["window"], figures["whole"]
        print(f"{'start to first answer, first':34} {w['first start']:12.3f}s {h['first start']:13.3f}s {nginx_start:13.3f}s")
        print(f"{'start to first answer, restart':34} {w['restart']:12.3f}s {h['restart']:13.3f}s")
        print(f"{'RSS after start':34} {w['rss start']/1024:11.1f}MiB {h['rss start']/1024:12.1f}MiB")
        print(f"{'RSS after plain+gzip+deflate each':34} {w['rss']/1024:11.1f}MiB {h['rss']/1024:12.1f}MiB "
              f"{nginx_rss/1024:12.1f}MiB")
        print(f"targets: RSS < 48 MiB: {'ok' if w['rss'] < 48 * 1024 else 'MISS'}; "
              f"restart answers within 0.5 s: {'ok' if w['restart'] < 0.5 else 'MISS'}")
    finally:
        for server in servers.values():
            server.stop()


children = benchlib.children


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default=os.path.join(HERE, "../../build/bin/quillo-server"))
    parser.add_argument("--seconds", type=int, default=3, help="length of each measurement")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--only", help="run only the scenarios whose title contains this text, "
                        "and skip the half-sent and append measurements")
    parser.add_argument("--load-tool", default=os.path.join(HERE, "../../build/bin/bench_close_load"),
                        help="the one-request-per-connection load generator that --scale uses")
    parser.add_argument("--scale", action="store_true",
                        help="instead: a room of 10 MB history (bytes and CPU per poll, revalidated polls "
                        "against nginx), then 100 MB in 10 rooms (memory and restart)")
    args = parser.parse_args()
    benchlib.install_bench_deps()
    benchlib.find_tools("wrk", "nginx")

    workdir = tempfile.mkdtemp(prefix="quillo-bench-")
    os.chmod(workdir, 0o755)
    os.makedirs(os.path.join(workdir, "www"))
    if args.scale:
        try:
            scale(args, workdir)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        return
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
            med = {s: benchlib.median(x["rps"] for x in results[s]) for s in results}
            p99 = {s: benchlib.median(x["p99"] for x in results[s]) for s in results}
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
            print(f"  {server.name:14} median {benchlib.median(times):6.2f} ms, worst of 20 {worst:6.2f} ms"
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
        # A transcript serves the room's window, its newest lines: they must
        # be the newest rows, in the order they were committed.
        same_order = bool(served) and served == [bytes(s) for s in stored[-len(served):]]
        unique = len(set(served)) == len(served)
        print(f"\nSay appends, 8 connections, durable commits: {res['rps']:.0f} appends/s, "
              f"p99 {res['p99']:.2f} ms; {len(stored)} lines stored, the newest {len(served)} served; "
              f"transcript order == commit order: "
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
