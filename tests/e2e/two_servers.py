"""Two client windows, each talking to a different quillo-server, chat when
both servers share one PostgreSQL database.

Run inside an X server of its own and with a throwaway cluster
(scripts/pgcluster.sh run), which hands over the connection string in
QUILLO_TEST_DATABASE. The clients are driven with xdotool as a user would;
each one's saved transcript must show the other's line, said through the
other server.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

from chatsteps import Client, join_lobby, screenshot, start_server, transcript, two_chat


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if os.environ.get("QUILLO_TEST_PG_SKIP"):
        print("skipped:", os.environ["QUILLO_TEST_PG_SKIP"])
        return 77
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    database = os.environ["QUILLO_TEST_DATABASE"]
    password_file = os.environ["QUILLO_TEST_PGPASSWORD_FILE"]

    servers = []
    alice = bob = None
    with tempfile.TemporaryDirectory() as work:
        try:
            servers = [start_server(args.server, "--database", database,
                                    "--database-password-file", password_file)
                       for _ in range(2)]
            (_, first), (_, second) = servers
            alice = Client(args.client, os.path.join(work, "alice"))
            bob = Client(args.client, os.path.join(work, "bob"))
            join_lobby(alice, first)
            join_lobby(bob, second)

            # Alice's line must reach the second server, the one bob uses.
            two_chat(alice, bob, lambda: transcript(second, "lobby"),
                     "hello through the first server", "hi, through the second one")
            # One order for everybody, whichever server is asked.
            assert transcript(first, "lobby") == transcript(second, "lobby")
            subprocess.run(["import", "-window", "root", str(out / "two_servers.png")], check=True)
        except AssertionError:
            screenshot(out / "two_servers_failure.png")
            raise
        finally:
            for client in (alice, bob):
                if client:
                    client.close()
            for server, _ in servers:
                server.terminate()
                server.wait(timeout=10)
    print("two clients chatted through two servers; screenshot in", out / "two_servers.png")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as failure:
        print("FAILED:", failure, file=sys.stderr)
        sys.exit(1)
