#!/usr/bin/env python3
"""quillo-server's memory per open connection, at 10,000 connections.

The server is started on an empty data folder with budgets wide enough for
every connection, and its resident memory (VmRSS) is read from /proc:

  floor     the server idle, no connection open;
  opened    N connections open that have sent nothing yet;
  served    the same N connections after one poll each, kept open: the
            library clears each connection's whole memory pool between
            requests, so this is the cost of a kept connection;
  long say  the same after a tenth of them have also sent a say of 4,000
            emoji (a request line of about 48 KB): the most a connection
            holds.

Each figure is given as the difference from the floor, per connection,
next to the floor itself. Three rounds; the median of each.

    python3 -m bench.server.bench_connections --server build/bin/quillo-server
"""

import argparse
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def start(binary, data, count):
    args = [binary, "--listen", "127.0.0.1:0", "--data", data, "--max-connections", str(count + 100),
            "--max-per-address", str(count + 100), "--max-incoming", str(count + 100),
            "--header-timeout", "600", "--idle-timeout", "600", "--say-rate", "0"]
    server = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = server.stdout.readline().decode()
    if not line.startswith("listening on "):
        raise SystemExit("quillo-server did not start")
    return server, int(line.strip().rsplit(":", 1)[1])


def settle(pid):
    """Waits until the resident memory stops changing, then returns it."""
    last = rss_kb(pid)
    while True:
        time.sleep(0.5)
        now = rss_kb(pid)
        if abs(now - last) < 64:
            return now
        last = now


def exchange_all(sockets, request):
    """Sends `request` on every socket and reads one whole reply from each;
    the statuses seen."""
    statuses = set()
    selector = selectors.DefaultSelector()
    pending = {}
    for sock in sockets:
        sock.sendall(request)
        pending[sock] = b""
        selector.register(sock, selectors.EVENT_READ)
    while pending:
        for key, _ in selector.select(timeout=30):
            sock = key.fileobj
            chunk = sock.recv(65536)
            pending[sock] += chunk
            head, _, body = pending[sock].partition(b"\r\n\r\n")
            length = [int(h.split(b":")[1]) for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")]
            if not chunk or (length and len(body) >= length[0]):
                statuses.add(pending[sock][9:12].decode(errors="replace") or "none")
                selector.unregister(sock)
                del pending[sock]
    selector.close()
    return statuses


def one_round(binary, count):
    with tempfile.TemporaryDirectory(prefix="quillo-bench-conn-") as data:
        server, port = start(binary, data, count)
        try:
            time.sleep(0.5)
            floor = settle(server.pid)
            sockets = []
            for i in range(count):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.bind((f"127.0.{1 + i // 5000}.{1 + i % 200}", 0))
                sock.connect(("127.0.0.1", port))
                sockets.append(sock)
            opened = settle(server.pid)
            if exchange_all(sockets, b"GET /lobby.txt?random=1 HTTP/1.1\r\nHost: a\r\n\r\n") != {"200"}:
                raise SystemExit("a poll was not answered 200")
            served = settle(server.pid)
            say = "<bench> " + "\U0001F600" * 4000
            target = "/talk.php?room=lobby&text=" + urllib.parse.quote(say.encode("utf-8"), safe="")
            said = exchange_all(sockets[:count // 10], f"GET {target} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            long_say = settle(server.pid)
            for sock in sockets:
                sock.close()
            return floor, opened, served, long_say, said
        finally:
            server.kill()
            server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True)
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.connections + 1000), hard))
    binary = os.path.abspath(args.server)
    rounds = [one_round(binary, args.connections) for _ in range(args.rounds)]
    floor, opened, served, long_say = (statistics.median(r[i] for r in rounds) for i in range(4))
    said = "/".join(sorted(set().union(*(r[4] for r in rounds))))
    n = args.connections
    print(f"{n} connections, median of {args.rounds} rounds; resident memory (VmRSS)")
    print(f"  {'floor, the server idle:':36} {floor / 1024:8.1f} MiB")
    for name, value in (("opened, nothing sent", opened), ("after one poll each", served),
                        (f"after a 4,000-emoji say (10%, {said})", long_say)):
        print(f"  {name + ':':36} {value / 1024:8.1f} MiB  = floor + {(value - floor) / n:5.1f} KiB a connection")


if __name__ == "__main__":
    main()
