"""The start-up of the client next to a bare Qt window, on the display that
QT_QPA_PLATFORM (and DISPLAY) name:

    startup.py CLIENT BARE TRIALS WHERE TARGET

Each program runs with QUILLO_STARTUP_PROBE set, so that it prints the
monotonic clock at its window's first paint and ends there
(src/startupprobe.h). After 3 warm-up runs of each, the two run in turns,
TRIALS times each, each going first in every other trial. Prints three rows
for bench/client.sh, tab-separated (what, client, floor, unit, target, the
median of the per-trial ratios): the time from the exec to the first paint,
the CPU time of the run, which a busy machine stretches less than the wall
clock, and how many shared objects each has loaded by its first paint. WHERE
names the display in the rows; TARGET is the bound of the first row's ratio,
or "-".
"""

import os
import resource
import statistics
import subprocess
import sys
import time


def start(program, env):
    """(milliseconds from the exec to the first paint, CPU milliseconds of
    the whole run, shared objects loaded at the first paint)."""
    def cpu():
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime
    cpu_before = cpu()
    begun = time.monotonic_ns()
    run = subprocess.run([program], env=env, capture_output=True, text=True, timeout=60)
    for line in run.stdout.splitlines():
        if line.startswith("painted "):
            words = line.split()
            # A build from before the count gives none.
            libraries = int(words[2]) if len(words) > 2 else 0
            return (int(words[1]) * 1000 - begun) / 1e6, (cpu() - cpu_before) * 1000, libraries
    sys.exit(f"{program} was never painted (status {run.returncode}): {run.stderr}")


def main():
    client, bare, trials, where, target = sys.argv[1:6]
    trials = int(trials)
    env = dict(os.environ, QUILLO_STARTUP_PROBE="1")
    for _ in range(3):
        start(client, env), start(bare, env)
    runs = {client: [], bare: []}
    for trial in range(trials):
        for program in ((client, bare) if trial % 2 == 0 else (bare, client)):
            runs[program].append(start(program, env))
    rows = ((f"start-up to first paint, {where} (floor: bare window)", 0, "ms", target),
            (f"start-up, CPU time of the run, {where}", 1, "ms", "-"),
            (f"start-up, libraries loaded by the first paint, {where}", 2, "", "-"))
    for what, field, unit, bound in rows:
        mine = [r[field] for r in runs[client]]
        floor = [r[field] for r in runs[bare]]
        ratios = [m / f if f else 0 for m, f in zip(mine, floor)]
        print("%s\t%.2f\t%.2f\t%s\t%s\t%.3f" % (what, statistics.median(mine), statistics.median(floor),
                                               unit, bound, statistics.median(ratios)))


if __name__ == "__main__":
    main()
