#!/usr/bin/env python3
"""quillo-server with many rooms: start-up and memory must not grow with the
room count. 2000 rooms holding 100 MB of history in a data folder; the server
is started several times (median start to first answer), then every room is
polled plain and gzip, and its resident memory is read from /proc.

Each figure stands next to its floor, measured in the same run: the same
server on an empty data folder (the fixed overhead), and the same rooms with
no memory budget (what the budget saves).

    python3 -m bench.server.bench_rooms --server build/bin/quillo-server
"""

import argparse
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from bench.server.bench import Ours, fetch, fill_history, first_answer_seconds, new_data_folder, rss_kb


def make_rooms(data, count):
    db = sqlite3.connect(os.path.join(data, "quillo.db"))
    with db:
        db.executemany("INSERT INTO rooms (name) VALUES (?)", ((f"room {i}".encode(),) for i in range(count)))
    db.close()


def poll_all(server, rooms):
    """Polls every room plain and gzip; returns how many polls were answered
    503. A window polled within the last minute is never dropped for another
    room's, so under a small budget the rooms past it are refused: that is
    the budget holding, not a failure."""
    refused = 0
    for room in rooms:
        path = "/" + urllib.parse.quote(room) + ".txt?random=7"
        for gzip in (False, True):
            status, _, _ = fetch(server.port, path, gzip)
            if status == 503:
                refused += 1
            elif status != 200:
                raise SystemExit(f"{room}: status {status}")
    return refused


def measure(binary, workdir, data, extra, rooms, starts):
    """Median start to first answer over `starts` starts, then the resident
    memory after one start and after every room was polled."""
    times = []
    for _ in range(starts):
        server = Ours(binary, workdir, data, extra)
        times.append(first_answer_seconds(server, rooms[0]))
        rss_start = rss_kb(server.proc.pid)
        server.stop()
    server = Ours(binary, workdir, data, extra)
    first_answer_seconds(server, rooms[0])
    started = time.perf_counter()
    refused = poll_all(server, rooms)
    polled = time.perf_counter() - started
    rss = rss_kb(server.proc.pid)
    server.stop()
    return {"start": statistics.median(times), "rss start": rss_start / 1024, "rss": rss / 1024,
            "poll all": polled, "refused": refused}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True)
    parser.add_argument("--rooms", type=int, default=2000)
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--budget", type=int, default=32, help="--window-memory in MiB")
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--keep", help="keep the generated data folders here, and reuse them next time")
    args = parser.parse_args()
    binary = os.path.abspath(args.server)
    workdir = args.keep or tempfile.mkdtemp(prefix="quillo-bench-rooms-")
    os.makedirs(os.path.join(workdir, "www"), exist_ok=True)
    try:
        empty = os.path.join(workdir, "empty")
        data = os.path.join(workdir, "rooms")
        rooms = [f"room {i}" for i in range(args.rooms)]
        started = time.perf_counter()
        made = not os.path.exists(os.path.join(data, "quillo.db"))
        if made:
            shutil.rmtree(empty, ignore_errors=True)
            shutil.rmtree(data, ignore_errors=True)
            new_data_folder(binary, workdir, "empty", [])
            new_data_folder(binary, workdir, "rooms", [])
            make_rooms(data, args.rooms)
            fill_history(data, rooms, args.megabytes * 1024 * 1024 // args.rooms, 5)
        size = os.path.getsize(os.path.join(data, "quillo.db")) / 1024 / 1024
        how = f"written straight into SQLite in {time.perf_counter() - started:.1f} s" if made else "kept from before"
        print(f"{args.rooms} rooms, database of {size:.0f} MiB ({how}); {args.starts} starts each, medians\n",
              flush=True)

        budget = ["--window-memory", str(args.budget)]
        floor = measure(binary, workdir, empty, budget, ["lobby"], args.starts)
        least = measure(binary, workdir, data, ["--window-memory", "1"], rooms, args.starts)
        ours = measure(binary, workdir, data, budget, rooms, args.starts)
        unbounded = measure(binary, workdir, data, ["--window-memory", "0"], rooms, args.starts)
        columns = (("empty folder", floor), ("budget 1 MiB", least), (f"{args.budget} MiB", ours),
                   ("no budget", unbounded))

        print(f"{'':40}" + "".join(f"{title:>14}" for title, _ in columns))
        print(f"{'start to first answer':40}" + "".join(f"{c['start']:13.3f}s" for _, c in columns))
        print(f"{'RSS after start':40}" + "".join(f"{c['rss start']:11.1f}MiB" for _, c in columns))
        print(f"{'RSS after every room, plain and gzip':40}" + "".join(f"{c['rss']:11.1f}MiB" for _, c in columns))
        print(f"{'polling every room, plain and gzip':40}" + "".join(f"{c['poll all']:13.2f}s" for _, c in columns))
        print(f"{'polls answered 503 (budget full)':40}" + "".join(f"{c['refused']:14d}" for _, c in columns))
        # The fixed overhead: what a server that read every room holds with
        # (almost) no windows; the empty folder shows the bare server.
        fixed = least["rss"] - 1
        limit = fixed + args.budget
        print(f"\ntargets: start to first answer < 0.5 s: {'ok' if ours['start'] < 0.5 else 'MISS'}; "
              f"RSS {ours['rss']:.1f} MiB within budget {args.budget} MiB + fixed overhead "
              f"{fixed:.1f} MiB = {limit:.1f} MiB: {'ok' if ours['rss'] <= limit else 'MISS'}")
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
