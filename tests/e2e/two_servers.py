"""Two client windows, each talking to a different quillo-server, chat when
both servers share one PostgreSQL database.

Run inside an X server of its own and with a throwaway cluster
(scripts/pgcluster.sh run), which hands over the connection string in
QUILLO_TEST_DATABASE. The clients are driven with xdotool as a user would;
each one's saved transcript must show the other's line, said through the
other server.
"""

import os
import pathlib
import subprocess
import tempfile

from tests.harness import runner
from tests.harness.desktop import Client, join_lobby, screenshot, transcript, two_chat
from tests.harness.server import QuilloServer


def main(args):
    if os.environ.get("QUILLO_TEST_PG_SKIP"):
        print("skipped:", os.environ["QUILLO_TEST_PG_SKIP"])
        return runner.SKIPPED
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    database = os.environ["QUILLO_TEST_DATABASE"]
    password_file = os.environ["QUILLO_TEST_PGPASSWORD_FILE"]

    servers = []
    alice = bob = None
    with tempfile.TemporaryDirectory() as work:
        try:
            for _ in range(2):
                servers.append(QuilloServer(args.server, "--database", database,
                                            "--database-password-file", password_file))
            first, second = (server.address for server in servers)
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
            for server in servers:
                server.stop()
    print("two clients chatted through two servers; screenshot in", out / "two_servers.png")
    return 0


if __name__ == "__main__":
    runner.end_to_end(main)
