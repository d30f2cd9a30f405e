#!/usr/bin/env python3
"""What logins cost quillo-server, measured in one run on loopback.

1. Polls with logins required next to the same polls on a server without
   logins: wrk fetches the room list on both, sending the same Authorization
   header to both (the open server ignores it). The room list is the smallest
   reply, so a login's cost per request shows most there. (wrk cannot read a
   transcript's 304, which carries the Content-Length of the body it stands
   for.) Rounds alternate
   which server goes first; the medians and their ratio are shown.
2. The cost of one first login (the password hash, on the server's login
   checker thread) next to a poll with remembered credentials.
3. Other clients' polls (remembered credentials, each client once every
   100 ms) while 100 first logins arrive at once, next to the same polls on
   the quiet server: their p99.
4. A member's polls while strangers guess at her account (one address four
   times a second, and 40 addresses once each): how many are refused, next
   to the same polls before the guessing.
5. 50 members, each from an address of its own, polling every 2 s while an
   unrelated account is added: their p95 after the change, next to before.
6. A member's login that must be checked (credentials not remembered, from
   the address she logged in from before) during a flood of wrong guesses
   from 300 addresses, each within its own limit, next to the same login on
   the quiet server.
7. Private rooms: a member's polls of a private room's transcript and of the
   room list (which leaves out the private rooms she is not in), on a server
   with 50 private rooms, next to the same polls of the same room, public,
   on the `--before` build (a server without private rooms; without
   --before, this build with the room public). wrk, rounds alternating.

Addresses other than 127.0.0.1 are other loopback addresses, bound by the
client socket.

    python3 -m bench.server.bench_logins --server build/bin/quillo-server
"""

import argparse
import base64
import concurrent.futures
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
from bench import benchlib

FIRST_LOGINS = 100
POLLERS = 20
POLL_PERIOD = 0.1
QUIET_SECONDS = 10


def paced_polls(port, headers, clients, period, during, seconds):
    """p99 (ms) and count of polls by `clients` keep-alive connections, each
    polling once every `period`: for `seconds`, or, when `during` does work,
    from a second before it starts to a second after it ends."""
    latencies = []
    lock = threading.Lock()
    stop = threading.Event()

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        due = time.perf_counter()
        mine = []
        while not stop.is_set():
            start = time.perf_counter()
            conn.request("GET", "/rooms.txt", headers=headers)
            reply = conn.getresponse()
            reply.read()
            assert reply.status == 200, reply.status
            mine.append((time.perf_counter() - start) * 1000)
            due += period
            time.sleep(max(0.0, due - time.perf_counter()))
        conn.close()
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    if seconds is not None:
        time.sleep(seconds)
    else:
        time.sleep(1)
        during()
        time.sleep(1)
    stop.set()
    for thread in threads:
        thread.join()
    latencies.sort()
    return latencies[int(len(latencies) * 0.99)], len(latencies)


def basic(account, password):
    return "Basic " + base64.b64encode(f"{account}:{password}".encode()).decode()


def request(port, path, headers=None, source=None):
    """(status, headers, body, milliseconds) of one GET on a new connection,
    from the loopback address `source` when given."""
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120,
                                       source_address=(source, 0) if source else None)
    conn.request("GET", path, headers=headers or {})
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    return reply.status, dict(reply.getheaders()), body, (time.perf_counter() - start) * 1000


def add_accounts(binary, data, names):
    """Adds the accounts, a few commands at a time (each hashes one password)."""
    def add(name):
        subprocess.run([binary, "--data", data, "--add-account", name], input=f"pw-{name}\n", text=True,
                       check=True, capture_output=True)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(add, names))


def polls_for(port, headers, source, period, seconds):
    """(sent at, status, latency in ms) of each poll of one client polling
    on new connections."""
    results = []
    due = time.perf_counter()
    end = due + seconds
    while time.perf_counter() < end:
        sent = time.perf_counter()
        status, _, _, took = request(port, "/rooms.txt", headers, source)
        results.append((sent, status, took))
        due += period
        time.sleep(max(0.0, due - time.perf_counter()))
    return results


def lockout(port, alice):
    """4. The member's polls while strangers guess at her account."""
    quiet = polls_for(port, alice, "127.0.0.1", 0.25, 5)
    stop = threading.Event()
    guesses = []

    def one_address():
        n = 0
        while not stop.is_set():
            n += 1
            guesses.append(request(port, "/rooms.txt", {"Authorization": basic("alice", f"guess{n}")},
                                   "127.0.9.1")[0])
            time.sleep(0.25)

    def forty_addresses():
        for i in range(40):
            guesses.append(request(port, "/rooms.txt", {"Authorization": basic("alice", f"other{i}")},
                                   f"127.0.9.{10 + i}")[0])
            time.sleep(0.2)

    threads = [threading.Thread(target=one_address), threading.Thread(target=forty_addresses)]
    for thread in threads:
        thread.start()
    attacked = polls_for(port, alice, "127.0.0.1", 0.25, 12)
    stop.set()
    for thread in threads:
        thread.join()
    refused = lambda polls: sum(status != 200 for _, status, _ in polls)
    print("\n4. the member's polls (remembered credentials, her own address, every 250 ms)")
    print(f"   before the guessing      refused {refused(quiet)} of {len(quiet)}")
    print(f"   while strangers guess    refused {refused(attacked)} of {len(attacked)}  "
          f"(guesses: {len(guesses)}, {guesses.count(401)} got 401, {guesses.count(429)} got 429)")


def herd(port, binary, data, members):
    """5. 50 members polling every 2 s while an unrelated account is added."""
    headers = [{"Authorization": basic(n, f"pw-{n}")} for n in members]
    sources = [f"127.0.10.{i + 1}" for i in range(len(members))]
    for header, source in zip(headers, sources):
        assert request(port, "/rooms.txt", header, source)[0] == 200
    polls = []
    lock = threading.Lock()
    changed_at = {}

    def member(i):
        time.sleep(2.0 * i / len(members))
        mine = polls_for(port, headers[i], sources[i], 2.0, 14 - 2.0 * i / len(members))
        with lock:
            polls.extend(mine)

    threads = [threading.Thread(target=member, args=(i,)) for i in range(len(members))]
    for thread in threads:
        thread.start()
    time.sleep(5)
    changed_at["t"] = time.perf_counter()
    subprocess.run([binary, "--data", data, "--add-account", f"newcomer{int(time.time())}"], input="pw\n",
                   text=True, check=True, capture_output=True)
    for thread in threads:
        thread.join()
    # Each poll counts by when it was sent.
    before = sorted(took for at, _, took in polls if at < changed_at["t"])
    after = sorted(took for at, _, took in polls if at >= changed_at["t"])
    p95 = lambda values: values[int(len(values) * 0.95)]
    bad = sum(status != 200 for _, status, _ in polls)
    print(f"\n5. {len(members)} members polling every 2 s from their own addresses; an unrelated account added")
    print(f"   before the change        p95 {p95(before):7.2f} ms  worst {before[-1]:7.2f} ms  ({len(before)} polls)")
    print(f"   after the change         p95 {p95(after):7.2f} ms  worst {after[-1]:7.2f} ms  ({len(after)} polls)")
    print(f"   replies other than 200: {bad}")


def flood(port):
    """6. A known member's login during a flood from 300 addresses."""
    # More blanks after the scheme are read alike but not remembered alike:
    # her credentials are checked again each time, as after a restart.
    checked = lambda n: {"Authorization": basic("alice", "pw-alice").replace(" ", " " * (n + 1), 1)}
    quiet = [request(port, "/rooms.txt", checked(n), "127.0.0.1") for n in range(1, 6)]
    assert all(r[0] == 200 for r in quiet), [r[0] for r in quiet]
    stop = threading.Event()
    statuses = []

    def guesser(i):
        source = f"127.0.{11 + i // 200}.{i % 200 + 1}"
        for n in range(4):
            if stop.is_set():
                return
            statuses.append(request(port, "/rooms.txt", {"Authorization": basic(f"nobody{i}", f"g{n}")}, source)[0])

    threads = [threading.Thread(target=guesser, args=(i,)) for i in range(300)]
    for thread in threads:
        thread.start()
    time.sleep(2)
    during = [request(port, "/rooms.txt", checked(n), "127.0.0.1") for n in range(6, 11)]
    stop.set()
    for thread in threads:
        thread.join()
    print("\n6. a known member's login checked again (her own address), median of 5")
    print(f"   quiet server             {statistics.median(r[3] for r in quiet):8.1f} ms")
    print(f"   during a flood from 300 addresses  {statistics.median(r[3] for r in during):8.1f} ms  "
          f"statuses {sorted({r[0] for r in during})}")
    print(f"   the flood's replies: {len(statuses)}, " +
          ", ".join(f"{code}: {statuses.count(code)}" for code in sorted(set(statuses))))


def burst_of_logins(port, names):
    """First logins of `names`, all at once; prints what they got as JSON."""
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        replies = list(pool.map(lambda n: request(port, "/rooms.txt", {"Authorization": basic(n, f"pw-{n}")}), names))
    print(json.dumps({"seconds": time.perf_counter() - start, "statuses": sorted({r[0] for r in replies}),
                      "p50": statistics.median(r[3] for r in replies)}))
    return 0


PRIVATE_ROOMS = 50


def private_rooms(args, work, names, alice, common):
    """Section 7: polls of a private room next to the same polls of a public one."""
    servers = []
    try:
        for name, binary, private in (("private rooms", args.server, True),
                                      ("before", args.before or args.server, False)):
            data = os.path.join(work, "private-" + name.replace(" ", "-"))
            # Each build's own folder: the older one cannot open a newer schema.
            add_accounts(binary, data, names[:PRIVATE_ROOMS + 1] if private else names[:1])
            server = benchlib.QuilloServer(binary, ["--data", data, "--require-login", *common],
                                           os.path.join(work, f"private-{name}.log"))
            server.name = name
            servers.append(server)
            flag = "&private=1" if private else ""
            assert request(server.port, f"/newroom.php?pass=vasko&name=ops{flag}", alice)[0] == 200
            for i in range(PRIVATE_ROOMS if private else 0):
                # Rooms of others: the member's list leaves them out.
                owner = {"Authorization": basic(names[i + 1], f"pw-{names[i + 1]}")}
                assert request(server.port, f"/newroom.php?pass=vasko&name=room{i}&private=1", owner)[0] == 200
            for i in range(30):
                assert request(server.port, f"/talk.php?room=ops&text=line+{i}", alice)[0] == 200
        for path in ("/ops.txt", "/rooms.txt"):
            def poll(server):
                cpu = benchlib.server_cpu_seconds(server)
                result = benchlib.run_wrk(f"http://127.0.0.1:{server.port}{path}", args.seconds,
                                          args.connections, [f"Authorization: {alice['Authorization']}"])
                result["cpu_us"] = (benchlib.server_cpu_seconds(server) - cpu) * 1e6 / max(1, result["requests"])
                return result

            for server in servers:
                poll(server)
            results = benchlib.alternating(servers, args.rounds, poll)
            rps = {server: statistics.median(r["rps"] for r in results[server]) for server in servers}
            cpu = {server: statistics.median(r["cpu_us"] for r in results[server]) for server in servers}
            bad = {server: sum(r["non2xx"] + r["errors"] for r in results[server]) for server in servers}
            print(f"\n7. polls of {path} by a member, {args.connections} connections, "
                  f"{args.rounds} rounds of {args.seconds} s, medians")
            for server in servers:
                print(f"   {server.name:16} {rps[server]:10.0f} req/s   server CPU {cpu[server]:6.2f} us/request"
                      f"   bad replies {bad[server]}")
            new, old = servers
            print(f"   ratio private/before: {rps[new] / rps[old]:.3f}x in requests/s, "
                  f"{cpu[old] / cpu[new]:.3f}x in requests per CPU second (target 0.95x or better)")
    finally:
        for server in servers:
            server.stop()


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--burst":
        return burst_of_logins(int(sys.argv[2]), sys.argv[3:])
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=20)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--install-deps", action="store_true")
    parser.add_argument("--sections", default="1,2,3,4,5,6", help="which of the measures to run, e.g. 3,4,7")
    parser.add_argument("--before", help="section 7: the build to compare private rooms with")
    args = parser.parse_args()
    if args.install_deps:
        benchlib.install_bench_deps()
    benchlib.find_tools("wrk")

    work = tempfile.mkdtemp(prefix="quillo-bench-logins-")
    servers = []
    try:
        open_data = os.path.join(work, "open")
        login_data = os.path.join(work, "login")
        names = ["alice"] + [f"member{i}" for i in range(FIRST_LOGINS + 10)]
        t0 = time.perf_counter()
        add_accounts(args.server, login_data, names)
        print(f"added {len(names)} accounts in {time.perf_counter() - t0:.1f} s")
        # Room for wrk's connections and the 100 logins' at once, all from 127.0.0.1.
        common = ["--threads", str(args.threads), "--say-rate", "0", "--max-per-address", "1000"]
        quiet = benchlib.QuilloServer(args.server, ["--data", open_data, *common],
                                      os.path.join(work, "open.log"))
        servers.append(quiet)
        login = benchlib.QuilloServer(args.server, ["--data", login_data, "--require-login", *common],
                                      os.path.join(work, "login.log"))
        servers.append(login)
        quiet.name, login.name = "no logins", "logins required"
        alice = {"Authorization": basic("alice", "pw-alice")}
        assert request(login.port, "/rooms.txt", alice)[0] == 200
        sections = {int(n) for n in args.sections.split(",")}

        if 1 in sections:
            def poll(server):
                cpu = benchlib.server_cpu_seconds(server)
                result = benchlib.run_wrk(f"http://127.0.0.1:{server.port}/rooms.txt", args.seconds,
                                          args.connections, [f"Authorization: {alice['Authorization']}"])
                result["cpu_us"] = (benchlib.server_cpu_seconds(server) - cpu) * 1e6 / max(1, result["requests"])
                return result

            poll(quiet)
            poll(login)
            results = benchlib.alternating([quiet, login], args.rounds, poll)
            rps = {server: statistics.median(r["rps"] for r in results[server]) for server in results}
            p99 = {server: statistics.median(r["p99"] for r in results[server]) for server in results}
            bad = {server: sum(r["non2xx"] + r["errors"] for r in results[server]) for server in results}
            cpu = {server: statistics.median(r["cpu_us"] for r in results[server]) for server in results}
            print(f"\n1. polls of the room list, {args.connections} connections, "
                  f"{args.rounds} rounds of {args.seconds} s, medians")
            for server in (quiet, login):
                print(f"   {server.name:16} {rps[server]:10.0f} req/s   p99 {p99[server]:7.2f} ms   "
                      f"server CPU {cpu[server]:6.2f} us/request   bad replies {bad[server]}")
            print(f"   ratio logins/no logins: {rps[login] / rps[quiet]:.3f}x in requests/s, "
                  f"{cpu[quiet] / cpu[login]:.3f}x in requests per CPU second (target 0.95x or better)")

        if 7 in sections:
            private_rooms(args, work, names, alice, common)

        if 2 in sections:
            # 2. First logins one at a time, next to remembered ones.
            first = [request(login.port, "/rooms.txt", {"Authorization": basic(n, f"pw-{n}")})
                     for n in names[FIRST_LOGINS + 1:]]
            assert all(r[0] == 200 for r in first), [r[0] for r in first]
            remembered = [request(login.port, "/rooms.txt", alice)[3] for _ in range(len(first))]
            print(f"\n2. one request on a new connection, median of {len(first)}")
            print(f"   first login (hash)      {statistics.median(r[3] for r in first):8.1f} ms")
            print(f"   remembered credentials  {statistics.median(remembered):8.2f} ms")

        if 3 in sections:
            # 3. Paced polls (as clients poll: each once every POLL_PERIOD) while
            # 100 first logins arrive at once, next to the same polls on the
            # quiet server. wrk would poll flat out, which no team does.
            quiet_p99, quiet_count = paced_polls(login.port, alice, POLLERS, POLL_PERIOD, lambda: None, QUIET_SECONDS)
            logins_done = {}

            def burst():
                # From a process of its own: 100 threads beside the pollers'
                # would hold Python's lock, and time the client, not the server.
                done = subprocess.run([sys.executable, "-m", __spec__.name, "--burst", str(login.port),
                                       *names[1:FIRST_LOGINS + 1]], check=True, capture_output=True, text=True,
                                      cwd=benchlib.ROOT)
                logins_done.update(json.loads(done.stdout))

            busy_p99, busy_count = paced_polls(login.port, alice, POLLERS, POLL_PERIOD, burst, None)
            print(f"\n3. {POLLERS} clients polling the room list every {POLL_PERIOD * 1000:.0f} ms, remembered credentials")
            print(f"   quiet server             p99 {quiet_p99:7.2f} ms  ({quiet_count} polls)")
            print(f"   during {FIRST_LOGINS} first logins   p99 {busy_p99:7.2f} ms  ({busy_count} polls)")
            print(f"   ratio {busy_p99 / quiet_p99:.2f}x (target within 2x)")
            print(f"   the {FIRST_LOGINS} logins: all answered in {logins_done['seconds']:.1f} s, "
                  f"median {logins_done['p50']:.0f} ms, statuses {logins_done['statuses']}")

        if 4 in sections:
            lockout(login.port, alice)
        if 5 in sections:
            herd(login.port, args.server, login_data, names[1:51])
        if 6 in sections:
            flood(login.port)
        return 0
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
