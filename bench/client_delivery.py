#!/usr/bin/env python3
"""Delivery: from a say answered by server A to the line in a client's result
file, the client talking to server B through README's "Running for a team"
nginx config; A and B share one PostgreSQL database. 100 says, one at a time,
a little apart; the median and p95 of the client's delay, next to its floor
measured for the same says: a bare held request (If-None-Match and
"Prefer: wait=50") through the same nginx, timed to its reply.
Targets: median under 100 ms, p95 under 1 s.

    bash scripts/pgcluster.sh run python3 -m bench.client_delivery \\
        --server build/bin/quillo-server --client build/bin/drive_quillo \\
        [--before OTHER/bin/drive_quillo]
"""

import argparse
import http.client
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
from tests.harness.desktop import copy_client
from tests.harness.nginx import Nginx, nginx_program
from tests.deploy.readme_nginx import readme_config, rendered

SAYS = 100
GAP = 0.3  # between says, so each is delivered on its own


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_server(program, *options):
    server = subprocess.Popen([program, "--listen", "127.0.0.1:0", *options],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline().strip()
    if not line.startswith("listening on "):
        server.kill()
        raise SystemExit(f"the server did not start: {line!r}")
    return server, int(line.rsplit(":", 1)[1])


def get(port, target, headers=None, timeout=70):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", target, headers=headers or {})
        reply = connection.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read()
    finally:
        connection.close()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


class Waiter(threading.Thread):
    """The floor: one held request through nginx, sent with the room's tag."""

    def __init__(self, port, tag):
        super().__init__(daemon=True)
        self.port, self.tag = port, tag
        self.answered = None
        self.reply = None

    def run(self):
        self.reply = get(self.port, "/lobby.txt?random=1", {"If-None-Match": self.tag, "Prefer": "wait=50"})
        self.answered = time.monotonic()


def start_client(program, folder, nginx_port):
    """`program` joined to the lobby through nginx, from a folder of its own
    where its result files go."""
    folder.mkdir()
    copy = copy_client(program, folder, "drive_quillo")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    client = subprocess.Popen([str(copy), f"127.0.0.1:{nginx_port}", "lobby"], cwd=folder,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    if client.stdout.readline().strip() != "ready":
        client.kill()
        client.wait()
        raise SystemExit(f"{program} did not join the lobby")
    time.sleep(1.0)
    return client


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def deliveries(client_dir, nginx_port, a_port, says, first):
    """Says `says` lines to A, one at a time, numbered from `first`; the
    client's delays and their floors, in ms."""
    result = client_dir / "temp002.txt"
    said_to_a = http.client.HTTPConnection("127.0.0.1", a_port, timeout=30)
    client_ms, floor_ms = [], []
    for n in range(first, first + says):
        _, headers, _ = get(nginx_port, "/lobby.txt?random=2")
        waiter = Waiter(nginx_port, headers["ETag"])
        waiter.start()
        time.sleep(0.05)
        line = f"delivery {n}".encode()
        said_to_a.request("GET", f"/talk.php?room=lobby&text=delivery+{n}")
        reply = said_to_a.getresponse()
        reply.read()
        answered = time.monotonic()
        if reply.status != 200:
            raise SystemExit(f"say {n}: status {reply.status}")
        while line not in result.read_bytes():
            if time.monotonic() - answered > 30:
                raise SystemExit(f"say {n} never reached the client")
            time.sleep(0.001)
        seen = time.monotonic()
        waiter.join(timeout=60)
        client_ms.append((seen - answered) * 1000)
        floor_ms.append((waiter.answered - answered) * 1000)
        time.sleep(GAP)
    said_to_a.close()
    return client_ms, floor_ms


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--client", required=True, help="build/bin/drive_quillo")
    parser.add_argument("--before", help="another build's drive_quillo, measured in turns with --client")
    parser.add_argument("--says", type=int, default=SAYS)
    parser.add_argument("--rounds", type=int, default=5,
                        help="with --before: the says are split into this many turns of each client")
    args = parser.parse_args()
    if os.environ.get("QUILLO_TEST_PG_SKIP") or not nginx_program():
        raise SystemExit("needs PostgreSQL's server programs and nginx (scripts/install-deps.sh bench); "
                         "run under scripts/pgcluster.sh run")
    database = os.environ["QUILLO_TEST_DATABASE"]
    password = os.environ["QUILLO_TEST_PGPASSWORD_FILE"]
    work = pathlib.Path(tempfile.mkdtemp(prefix="quillo-delivery-"))
    processes = []
    nginx = None
    try:
        (a, a_port), (b, b_port) = [start_server(args.server, "--database", database,
                                                 "--database-password-file", password) for _ in range(2)]
        processes += [a, b]
        nginx_port = free_port()
        config = rendered(readme_config("Running for a team"), work / "nginx", [b_port])
        nginx = Nginx(work / "nginx", re.sub(r"listen unix:\S+;", f"listen 127.0.0.1:{nginx_port};", config),
                      port=nginx_port)

        # Each client is measured in turns, a fresh process each turn, so
        # that a change in the machine's load falls on both alike.
        programs = {"client": args.client}
        if args.before:
            programs["before"] = args.before
        rounds = args.rounds if args.before else 1
        measured = {name: ([], []) for name in programs}
        said = 0
        for turn in range(rounds):
            for name, program in programs.items():
                folder = work / f"{name}-{turn}"
                client = start_client(program, folder, nginx_port)
                processes.append(client)
                try:
                    deliveries(folder, nginx_port, a_port, 3, -1000 * (said + 1))  # to warm up
                    count = args.says // rounds + (1 if turn < args.says % rounds else 0)
                    client_ms, floor_ms = deliveries(folder, nginx_port, a_port, count, said)
                    said += count
                finally:
                    stop(client)
                measured[name][0].extend(client_ms)
                measured[name][1].extend(floor_ms)

        print("Delivery, say answered on A to the line at B's client behind nginx "
              f"({args.says} says a client; floor: a bare held request through the same nginx)")
        print("client\twhat\tclient ms\tfloor ms\ttarget")
        for name, (client_ms, floor_ms) in measured.items():
            print(f"{name}\tmedian\t{statistics.median(client_ms):.1f}\t{statistics.median(floor_ms):.1f}\t< 100")
            print(f"{name}\tp95\t{percentile(client_ms, 0.95):.1f}\t{percentile(floor_ms, 0.95):.1f}\t< 1000")
            print(f"{name}\tworst\t{max(client_ms):.1f}\t{max(floor_ms):.1f}\t-")
    finally:
        for process in reversed(processes):
            stop(process)
        if nginx:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
