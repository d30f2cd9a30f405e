"""A moderator removes a line in the real client, and another real client's
view loses it within a second, in real X windows against a real server that
requires logins.

Run inside an X server of its own (with_xvfb.py). Bob says a line; the
moderator puts the caret on it in the transcript view, opens its context menu
with the Menu key and picks "Remove line" with R. What a client shows is
read from the result file its view is loaded from, written just before the
view takes it.
"""

import base64
import os
import pathlib
import subprocess
import tempfile
import time
import urllib.request

from tests.harness import runner
from tests.harness.server import QuilloServer
from tests.harness.desktop import JOIN, Client, say, screenshot, wait_for, xdotool

NICK_BOX = (303 + 60, 7 + 10)
SERVER_BOX = (50 + 60, 7 + 10)
CONNECT = (440 + 40, 3 + 12)
TRANSCRIPT_VIEW = (8 + 9 + 250, 209 + 16 + 100)
PASSWORD = "a long enough password"
SPAM = "buy cheap pills at example dot com"
# The other client's held request brings the new transcript as soon as the
# server has it.
MOST_DELAY = 1.0


def server_command(program, data, *args, stdin=""):
    subprocess.run([program, "--data", data, *args], input=stdin, text=True, check=True, timeout=60,
                   stdout=subprocess.DEVNULL)


def lobby(address, account):
    token = base64.b64encode(f"{account}:{PASSWORD}".encode()).decode()
    request = urllib.request.Request(f"http://{address}/lobby.txt?random={time.monotonic_ns()}",
                                     headers={"Authorization": f"Basic {token}"})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return reply.read()


def logged_in_client(program, folder, account, address):
    client = Client(program, folder)
    client.type_into(NICK_BOX, account)
    client.type_into(SERVER_BOX, address)
    client.click(CONNECT)
    dialog = wait_for("the Log in dialog", lambda: client.other_window("Log in"))
    xdotool("windowraise", dialog)
    xdotool("windowfocus", "--sync", dialog)
    time.sleep(0.5)
    xdotool("type", "--delay", 20, PASSWORD)
    xdotool("key", "Return")
    wait_for("the room list", lambda: b"lobby" in client.result("temp007.txt"))
    time.sleep(0.5)
    client.click(JOIN)
    wait_for("the first transcript", lambda: (client.folder / "temp002.txt").exists())
    return client


def main(args):
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data")
        os.mkdir(data)
        for account in ("mod", "bob"):
            server_command(args.server, data, "--add-account", account, stdin=PASSWORD + "\n")
        server_command(args.server, data, "--set-role", "mod", "moderator")
        with QuilloServer(args.server, "--data", data, "--require-login") as server:
            bob = logged_in_client(args.client, pathlib.Path(work) / "bob", "bob", server.address)
            mod = None
            try:
                mod = logged_in_client(args.client, pathlib.Path(work) / "mod", "mod", server.address)
                say(bob, SPAM)
                line = f"<bob> {SPAM}".encode()
                wait_for("bob's line in the moderator's view", lambda: line in mod.result("temp002.txt"))
                wait_for("bob's line in bob's view", lambda: line in bob.result("temp002.txt"))
                # Bob's own poll after his say has ended, and his held
                # request waits for the next change.
                time.sleep(1.0)

                # The caret on the last line, the only one said.
                mod.click(TRANSCRIPT_VIEW)
                xdotool("key", "ctrl+End", "Up", "Menu")
                time.sleep(0.5)
                screenshot(out / "team_moderation_menu.png")
                xdotool("key", "r")
                # From the moderator's key: the removal's request, the
                # server's change and bob's held request all count.
                chosen_at = time.monotonic()
                seen_at = wait_for("the line gone from bob's view",
                                   lambda: line not in bob.result("temp002.txt") and time.monotonic(), timeout=10)
                delay = seen_at - chosen_at
                print(f"bob's view lost the line {delay:.3f} s after the moderator chose Remove line")
                assert delay < MOST_DELAY, f"bob's view lost the line only after {delay:.3f} s"
                assert line not in lobby(server.address, "bob")
                assert b"[line removed by mod]" in bob.result("temp002.txt"), bob.result("temp002.txt")
                wait_for("the line gone from the moderator's view", lambda: line not in mod.result("temp002.txt"))
            except BaseException:
                screenshot(out / "team_moderation_failure.png")
                raise
            finally:
                bob.close()
                if mod:
                    mod.close()
    print("end-to-end removal passed")


if __name__ == "__main__":
    runner.end_to_end(main)
