"""The way every Python test and benchmark here runs its main function: a
SIGTERM or SIGHUP (ctest's time-out, a closed terminal) becomes SystemExit,
so that every `finally` and `with` stops its servers and removes its folders
as on a normal end, and the status tells the signal (128 + its number)."""

import argparse
import signal
import sys

SKIPPED = 77  # ctest's SKIP_RETURN_CODE for a test that cannot run here


def exit_on_signals():
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, _frame: sys.exit(128 + number))


def run(main):
    """Runs main() and exits with what it returns (None: 0); a failed
    assertion is printed as the test's failure and exits with 1."""
    exit_on_signals()
    try:
        status = main()
    except AssertionError as failure:
        print("FAILED:", failure, file=sys.stderr)
        sys.exit(1)
    sys.exit(status)


# The programs and the folder that the end-to-end tests take, as ctest passes them.
END_TO_END_OPTIONS = {
    "client": "the quillo program",
    "server": "the quillo-server program",
    "out": "the folder for screenshots and other files to look at",
}


def end_to_end(main, needs=("client", "server", "out"), more=None):
    """The command line of an end-to-end test: the options of END_TO_END_OPTIONS
    that it `needs`, all required, and those that more(parser) adds; then runs
    main(args) as run() does."""
    parser = argparse.ArgumentParser()
    for name in needs:
        parser.add_argument(f"--{name}", required=True, help=END_TO_END_OPTIONS[name])
    if more:
        more(parser)
    args = parser.parse_args()
    run(lambda: main(args))


def skip(reason):
    """Ends the test as skipped, saying why (scripts/test.sh prints it)."""
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIPPED)
