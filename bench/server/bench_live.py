#!/usr/bin/env python3
"""quillo-server's waiting transcript requests (If-None-Match and "Prefer: wait=N").

  fan-out       1,000 requests waiting in one room, then one say: the time
                from sending the say to the last waiting request's reply,
                next to its floor, the same 1,000 connections each sending a
                plain poll at once (time to the last reply).
                Target: under 100 ms.
  held          resident memory per waiting request at 10,000 of them; polls/s
                of other clients (wrk, kept-alive, another room) beside them,
                next to the same polls with none waiting. Target: 0.9x or better.
  says/s        wrk sayers into a room with 1,000 listeners that, woken, ask
                again with the new tag at once; next to the same says with no
                listener.

Each figure is the median of its rounds, after a warm-up, in one run.

    python3 -m bench.server.bench_live --server build/bin/quillo-server [--parts fan-out,held,says]
"""

import argparse
import os
import re
import resource
import selectors
import socket
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
from bench import benchlib

SAY_LUA = """
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/talk.php?room=lobby&text=bench+" .. n)
end
"""

ROOM_TAG = re.compile(rb"\r\nETag: (\"[^\"]*\")", re.IGNORECASE)


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def request(target, headers=""):
    return f"GET {target} HTTP/1.1\r\nHost: b\r\n{headers}\r\n".encode()


def one(port, target, headers=""):
    """One request on a new connection; the whole raw reply."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request(target, "Connection: close\r\n" + headers))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data


def tag(port, room):
    return ROOM_TAG.search(one(port, f"/{room}.txt")).group(1).decode()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


class Listeners:
    """`count` kept-alive connections, each waiting in `room`."""

    def __init__(self, port, room, count, wait=50):
        self.port, self.room, self.wait = port, room, wait
        self.sel = selectors.DefaultSelector()
        self.socks = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, bytearray())
            self.socks.append(s)

    def ask(self, etag, sockets=None):
        data = request(f"/{self.room}.txt", f"If-None-Match: {etag}\r\nPrefer: wait={self.wait}\r\n")
        for s in sockets or self.socks:
            s.sendall(data)

    def collect(self, count, timeout=30.0, on_reply=None):
        """Reads until `count` whole replies came; returns when the last came."""
        got, last = 0, None
        deadline = time.perf_counter() + timeout
        while got < count and time.perf_counter() < deadline:
            for key, _ in self.sel.select(timeout=0.5):
                buf = key.data
                chunk = key.fileobj.recv(65536)
                if not chunk:
                    raise SystemExit("a listener's connection was closed")
                buf += chunk
                while True:
                    end = buf.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    head = bytes(buf[:end])
                    length = int(re.search(rb"Content-Length: (\d+)", head, re.IGNORECASE).group(1))
                    body_length = 0 if head.startswith(b"HTTP/1.1 304") else length
                    if len(buf) < end + 4 + body_length:
                        break
                    del buf[:end + 4 + body_length]
                    got += 1
                    last = time.perf_counter()
                    if on_reply:
                        on_reply(key.fileobj, head)
        if got < count:
            raise SystemExit(f"only {got} of {count} replies came")
        return last

    def close(self):
        for s in self.socks:
            self.sel.unregister(s)
            s.close()


def start_server(binary, data, log, *extra):
    return benchlib.QuilloServer(binary, ["--data", data, "--max-connections", "14000", "--max-per-address", "14000",
                                          "--max-held", "12000", "--max-held-per-address", "12000",
                                          "--max-incoming", "12000",
                                          # One say wakes every listener at once: all of them are
                                          # being sent a reply together, which the default budget
                                          # of clients that do not read (a tenth of the
                                          # connections) would cut.
                                          "--max-replying", "12000", *extra], log)


def fan_out(port, rounds):
    listeners = Listeners(port, "lobby", 1000)
    held, after_ack, plain = [], [], []
    try:
        for round_ in range(rounds + 1):
            listeners.ask(tag(port, "lobby"))
            time.sleep(1.0)  # every request has reached the server and waits
            sent = time.perf_counter()
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(request(f"/talk.php?room=lobby&text=fan+{round_}", "Connection: close\r\n"))
                while s.recv(65536):
                    pass
            acknowledged = time.perf_counter()
            last = listeners.collect(1000)
            # The floor: the same connections, each sending a plain poll at once.
            started = time.perf_counter()
            listeners.ask("\"none\"")
            floor = listeners.collect(1000)
            if round_ > 0:
                held.append((last - sent) * 1000)
                after_ack.append((last - acknowledged) * 1000)
                plain.append((floor - started) * 1000)
    finally:
        listeners.close()
    return statistics.median(held), statistics.median(after_ack), statistics.median(plain)


def wrk_polls(port, seconds):
    return benchlib.run_wrk(f"http://127.0.0.1:{port}/quiet.txt", seconds, 50)["rps"]


def held_connections(binary, data, log, count, rounds, seconds):
    """Rounds alternate: polls with none waiting, then with `count` waiting,
    which a say then releases, so that both see the same machine."""
    server = start_server(binary, data, log)
    try:
        port = server.port
        one(port, "/newroom.php?pass=vasko&name=quiet")
        one(port, "/newroom.php?pass=vasko&name=busy")
        one(port, "/talk.php?room=quiet&text=hello")
        wrk_polls(port, 1)  # warm-up
        time.sleep(0.5)
        # Before the connections too: a waiting request costs its connection.
        before = rss_kib(server.proc.pid)
        listeners = Listeners(port, "busy", count)
        none, beside, growth = [], [], []
        for round_ in range(rounds):
            none.append(wrk_polls(port, seconds))
            if round_ > 0:
                time.sleep(0.5)
                before = rss_kib(server.proc.pid)
            listeners.ask(tag(port, "busy"))
            time.sleep(2.0)
            growth.append((rss_kib(server.proc.pid) - before) * 1024 / count)
            beside.append(wrk_polls(port, seconds))
            one(port, f"/talk.php?room=busy&text=wake+{round_}")
            listeners.collect(count, timeout=60)
        listeners.close()
    finally:
        server.stop()
    # Memory freed by one round is reused by the next: the first round shows the cost.
    return growth[0], statistics.median(none), statistics.median(beside)


def says_per_second(binary, data, log, listeners_count, rounds, seconds, script):
    """Rounds alternate: says with no listener, then with `listeners_count`
    listeners that ask again at once after each wake."""
    server = start_server(binary, data, log)
    try:
        port = server.port
        replies = [0]

        def run(listeners):
            proc = subprocess.Popen(["wrk", "-t", "1", "-c", "16", "-d", f"{seconds}s", "-s", script,
                                     f"http://127.0.0.1:{port}/"], stdout=subprocess.PIPE, text=True)
            if listeners:
                def again(sock, head):
                    replies[0] += 1
                    etag = ROOM_TAG.search(b"\r\n" + head).group(1).decode()
                    listeners.ask(etag, [sock])
                while proc.poll() is None:
                    try:
                        listeners.collect(1, timeout=0.2, on_reply=again)
                    except SystemExit:
                        pass
            out = proc.communicate()[0]
            return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

        alone, beside = [], []
        run(None)  # warm-up
        for _ in range(rounds):
            alone.append(run(None))
            listeners = Listeners(port, "lobby", listeners_count)
            listeners.ask(tag(port, "lobby"))
            time.sleep(0.5)
            beside.append(run(listeners))
            listeners.close()
    finally:
        server.stop()
    return statistics.median(alone), statistics.median(beside), replies[0]


def fan_out_part(args, work, log):
    server = start_server(args.server, os.path.join(work, "fan"), log)
    try:
        last, after_ack, floor = fan_out(server.port, args.rounds)
    finally:
        server.stop()
    print(f"fan-out: 1,000 waiting requests, one say: last reply {last:.1f} ms after the say was sent, "
          f"{after_ack:.1f} ms after its 200 came back (target < 100 ms); floor, 1,000 plain polls at once: "
          f"{floor:.1f} ms ({last / floor:.2f}x)")


def held_part(args, work, log):
    per_held, none, beside = held_connections(args.server, os.path.join(work, "held"), log, args.held,
                                              args.rounds, args.seconds)
    print(f"held: {args.held:,} waiting requests cost {per_held / 1024:.1f} KiB of resident memory each; "
          f"polls of another room {beside:,.0f}/s beside them, {none:,.0f}/s with none waiting "
          f"({beside / none:.2f}x, target >= 0.9x)")


def says_part(args, work, log):
    script = os.path.join(work, "say.lua")
    with open(script, "w") as f:
        f.write(SAY_LUA)
    alone, with_listeners, replies = says_per_second(args.server, os.path.join(work, "says"), log, 1000,
                                                     args.rounds, args.seconds, script)
    print(f"says/s: {with_listeners:,.0f} with 1,000 listeners asking again after each wake "
          f"({replies:,} replies to them), {alone:,.0f} with none ({with_listeners / alone:.2f}x)")


PARTS = {"fan-out": fan_out_part, "held": held_part, "says": says_part}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--held", type=int, default=10000)
    parser.add_argument("--parts", default=",".join(PARTS),
                        help="the parts to run, comma-separated (default: all of them)")
    args = parser.parse_args()
    parts = args.parts.split(",")
    unknown = [part for part in parts if part not in PARTS]
    if unknown:
        parser.error(f"unknown parts: {', '.join(unknown)} (known: {', '.join(PARTS)})")
    limit = raise_fd_limit(args.held + 2000)
    if limit < args.held + 200:
        raise SystemExit(f"the open-file limit ({limit}) is too small for {args.held} waiting requests")
    benchlib.find_tools("wrk")

    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "server.log")
        for part in parts:
            PARTS[part](args, work, log)


if __name__ == "__main__":
    main()
