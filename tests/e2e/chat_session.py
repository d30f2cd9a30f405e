"""Two client processes chat through the chat server in real X windows.

Run inside an X server of its own (with_xvfb.py). Each client runs from a
folder of its own, since a client saves every reply beside its program file.
The session is driven with xdotool the way a user would: type the server
address, Connect, Join, say a line, create a room. Each client's saved
transcript (the file its view is loaded from) must show the other client's
line; a screenshot of the screen after the session is saved in the output
folder.
"""

import os
import pathlib
import tempfile

from tests.harness import runner
from tests.harness.desktop import Client, create_room, join_lobby, screenshot, transcript, two_chat
from tests.harness.server import QuilloServer


def main(args):
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    with tempfile.TemporaryDirectory() as work:
        server = QuilloServer(args.server, "--data", os.path.join(work, "data"))
        address = server.address
        alice = bob = None
        try:
            alice = Client(args.client, os.path.join(work, "alice"))
            bob = Client(args.client, os.path.join(work, "bob"))
            join_lobby(alice, address)
            join_lobby(bob, address)
            two_chat(alice, bob, lambda: transcript(address, "lobby"))
            reply = create_room(alice, "garden", screenshot_to=out / "chat_session.png")
            assert b"created" in reply, reply

            lines = transcript(address, "lobby").splitlines()
            assert len(lines) == 2 and lines[0].endswith(b"> hello from alice") \
                and lines[1].endswith(b"> hi alice, bob here"), lines
        except AssertionError:
            screenshot(out / "chat_session_failure.png")
            raise
        finally:
            for client in (alice, bob):
                if client:
                    client.close()
            server_status = server.stop()
    # A sanitizer's report at exit, or a crash while stopping, shows here.
    assert server_status == 0, f"the server exited with status {server_status}"
    print("end-to-end chat session passed; screenshot in", out / "chat_session.png")


if __name__ == "__main__":
    runner.end_to_end(main)
