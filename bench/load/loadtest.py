"""Load test: many simulated clients chat in one room of a real chat server.

Starts quillo-server on a free loopback port with a temporary data folder.
Each client, like the real one, opens a new connection per request: it polls
the transcript every --poll seconds and says a line of its own every --say
seconds, for --duration seconds, starting at a random moment so that the
requests spread out. Half the clients ask for gzip, as libcurl may.

Checks, and exits with status 1 when any fails:
- every acknowledged line (a 200 reply to its say) appears exactly once in the
  final transcript, and no line appears that was never said;
- every poll saw a prefix of the final transcript, so all clients saw the
  lines in one and the same order;
- no request failed.

    python3 -m bench.load.loadtest --server build/bin/quillo-server
"""

import argparse
import asyncio
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zlib

ROOM = "lobby"
REQUEST_TIMEOUT = 10.0  # bound of one request, connection included


class Failure(Exception):
    pass


def say_encode(text):
    """The client's say encoding: letters and *-.@_ stay, space is +."""
    kept = set(b"*-.@_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
    out = []
    for byte in text.encode():
        out.append(chr(byte) if byte in kept else "+" if byte == 32 else f"%{byte:02X}")
    return "".join(out)


def dechunk(body):
    out = bytearray()
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return bytes(out)
        out += body[:size]
        body = body[size + 2:]


async def get(address, target, gzip=False):
    """One GET on a new connection; returns (status, body), body decoded."""
    host, port = address.rsplit(":", 1)
    reader, writer = await asyncio.open_connection(host, int(port))
    try:
        headers = f"GET {target} HTTP/1.1\r\nHost: {address}\r\nConnection: close\r\n"
        if gzip:
            headers += "Accept-Encoding: gzip\r\n"
        writer.write((headers + "\r\n").encode())
        await writer.drain()
        reply = await reader.read()
    finally:
        writer.close()
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip().lower()
    if fields.get(b"transfer-encoding") == b"chunked":
        body = dechunk(body)
    elif b"content-length" in fields:
        body = body[:int(fields[b"content-length"])]
    if fields.get(b"content-encoding") == b"gzip":
        body = zlib.decompress(body, 16 + zlib.MAX_WBITS)
    elif fields.get(b"content-encoding") == b"deflate":
        body = zlib.decompress(body)
    return status, body


class Stats:
    def __init__(self):
        self.poll_times = []
        self.say_times = []
        self.polls = []           # every transcript a client saw
        self.acknowledged = []    # lines answered 200
        self.refused = []         # (line, status) of says answered otherwise
        self.errors = []          # requests that failed outright


async def client(number, address, args, stats, start):
    rng = random.Random(number)
    gzip = number % 2 == 0
    end = start + args.duration
    next_poll = start + rng.uniform(0, args.poll)
    next_say = start + rng.uniform(0, args.say)
    said = 0
    while True:
        now = time.monotonic()
        due = min(next_poll, next_say)
        if due >= end:
            return
        if due > now:
            await asyncio.sleep(due - now)
        if next_say <= next_poll:
            next_say += args.say
            said += 1
            line = f"<load{number:03d}> line {said} from client {number}"
            target = f"/talk.php?room={ROOM}&text={say_encode(line)}"
            began = time.monotonic()
            try:
                status, _ = await asyncio.wait_for(get(address, target), REQUEST_TIMEOUT)
            except (OSError, asyncio.TimeoutError, ValueError, IndexError) as error:
                stats.errors.append(f"say {line!r}: {error!r}")
                continue
            stats.say_times.append(time.monotonic() - began)
            if status == 200:
                stats.acknowledged.append(line.encode())
            else:
                stats.refused.append((line, status))
        else:
            next_poll += args.poll
            target = f"/{ROOM}.txt?random={rng.randrange(1000000)}"
            began = time.monotonic()
            try:
                status, body = await asyncio.wait_for(get(address, target, gzip), REQUEST_TIMEOUT)
            except (OSError, asyncio.TimeoutError, ValueError, IndexError, zlib.error) as error:
                stats.errors.append(f"poll: {error!r}")
                continue
            stats.poll_times.append(time.monotonic() - began)
            if status != 200:
                stats.errors.append(f"poll answered {status}")
            else:
                stats.polls.append(body)


def start_server(program, data, extra):
    server = subprocess.Popen([program, "--listen", "127.0.0.1:0", "--data", data, *extra],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline().strip()
    if not line.startswith("listening on "):
        server.kill()
        server.wait()
        raise Failure(f"the server did not start: {line!r}")
    return server, line.removeprefix("listening on ")


def server_options(program, clients):
    """Options that make the server serve this test as the real service would."""
    help_text = subprocess.run([program, "--help"], capture_output=True, text=True).stdout
    extra = ["--max-per-address", str(max(100, 2 * clients))]
    # With a transcript window, a poll could show only the newest lines; the
    # check needs the whole transcript.
    if "--transcript-window" in help_text:
        extra += ["--transcript-window", "0"]
    return extra


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def check(stats, final):
    problems = []
    lines = final.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    counts = {}
    for line in lines:
        counts[line] = counts.get(line, 0) + 1
    acknowledged = set(stats.acknowledged)
    for line in stats.acknowledged:
        if counts.get(line, 0) != 1:
            problems.append(f"acknowledged line {line!r} appears {counts.get(line, 0)} times")
    refused = {line.encode() for line, _ in stats.refused}
    for line in counts:
        if line not in acknowledged and line not in refused:
            problems.append(f"line {line!r} was never acknowledged")
    unordered = sum(1 for poll in stats.polls if not final.startswith(poll))
    if unordered:
        problems.append(f"{unordered} polls saw something other than a prefix of the final transcript")
    problems += [f"refused say {line!r}: HTTP {status}" for line, status in stats.refused]
    problems += stats.errors
    return problems, len(lines)


async def run(args, address):
    stats = Stats()
    start = time.monotonic()
    tasks = [client(n, address, args, stats, start) for n in range(args.clients)]
    await asyncio.wait_for(asyncio.gather(*tasks), args.duration + 2 * REQUEST_TIMEOUT + 5)
    _, final = await get(address, f"/{ROOM}.txt?random=0")
    return stats, final, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the quillo-server program")
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--duration", type=float, default=120.0, help="seconds")
    parser.add_argument("--poll", type=float, default=10.0, help="seconds between polls")
    parser.add_argument("--say", type=float, default=30.0, help="seconds between says")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        server, address = start_server(args.server, os.path.join(work, "data"),
                                       server_options(args.server, args.clients))
        try:
            stats, final, elapsed = asyncio.run(run(args, address))
        finally:
            server.terminate()
            server.wait(timeout=10)
        if server.returncode != 0:
            stats.errors.append(f"the server exited with status {server.returncode}")

    problems, final_lines = check(stats, final)
    ms = lambda seconds: f"{seconds * 1000:.1f} ms"
    print(f"{args.clients} clients for {elapsed:.0f} s against {address}:")
    print(f"  polls: {len(stats.poll_times)}, median {ms(statistics.median(stats.poll_times or [0]))}, "
          f"p99 {ms(percentile(stats.poll_times, 0.99))}, max {ms(max(stats.poll_times or [0]))}")
    print(f"  says:  {len(stats.say_times)}, median {ms(statistics.median(stats.say_times or [0]))}, "
          f"p99 {ms(percentile(stats.say_times, 0.99))}, max {ms(max(stats.say_times or [0]))}")
    print(f"  acknowledged lines: {len(stats.acknowledged)}, refused: {len(stats.refused)}, "
          f"failed requests: {len(stats.errors)}")
    print(f"  final transcript: {final_lines} lines, {len(final)} bytes")
    if problems:
        print(f"FAILED: {len(problems)} problems", file=sys.stderr)
        for problem in problems[:20]:
            print("  " + problem, file=sys.stderr)
        return 1
    print("every acknowledged line appears exactly once, and every poll saw the same order")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAILED:", failure, file=sys.stderr)
        sys.exit(1)
