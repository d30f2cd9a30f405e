#!/usr/bin/env python3
"""The Find benchmark (bench/ui/bench_find) of this build next to another
build's, their runs in turns so that both meet the same load on a shared
machine. Each run measures its own floor (a bare byte search through the same
text); the table gives, for each case, the median over the rounds of each
program's full-list time, its window's longest gap, and the floor measured
beside it.

    python3 -m bench.find_turns --before OTHER/bin/bench_find [--client build/bin/bench_find]
        [--rounds 3] [--trials 3] [--mib 64]
"""

import argparse
import os
import statistics
import subprocess

HEADINGS = ("full list ms", "longest gap ms", "floor ms")


def run(program, trials, mib):
    """One run: {case: (full list ms, longest gap ms, floor ms)}."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    out = subprocess.run([program, str(trials), str(mib)], check=True, capture_output=True, text=True, env=env)
    rows = {}
    for line in out.stdout.splitlines():
        # "%-32s %12.1f %14.1f %12.1f %6.1f %s": the case, then its figures.
        case, figures = line[:32].strip(), line[32:].split()
        if case and len(figures) >= 4:
            try:
                rows[case] = tuple(float(figure) for figure in figures[:3])
            except ValueError:
                continue
    if not rows:
        raise SystemExit(f"{program} printed no figures:\n{out.stdout}")
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", default="build/bin/bench_find")
    parser.add_argument("--before", required=True, help="another build's bench_find")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--trials", type=int, default=3)
    parser.add_argument("--mib", type=int, default=64)
    args = parser.parse_args()

    runs = {"client": [], "before": []}
    for turn in range(args.rounds):
        # Which goes first changes every round.
        order = ["client", "before"] if turn % 2 == 0 else ["before", "client"]
        for name in order:
            runs[name].append(run(args.client if name == "client" else args.before, args.trials, args.mib))

    print(f"Find over {args.mib} MiB, this build and BEFORE in turns: medians of {args.rounds} runs "
          f"of {args.trials} trials each")
    print("case\tprogram\t" + "\t".join(HEADINGS) + "\tratio to before")
    for case in runs["client"][0]:
        medians = {name: [statistics.median(run[case][i] for run in runs[name]) for i in range(3)]
                   for name in runs}
        for name in ("client", "before"):
            figures = "\t".join(f"{value:.1f}" for value in medians[name])
            ratio = medians[name][0] / medians["before"][0]
            print(f"{case}\t{name}\t{figures}\t{ratio:.2f}")


if __name__ == "__main__":
    main()
