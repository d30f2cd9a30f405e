"""A line that names the user, said while the client's window is not the
active one, brings a notification window of a real notification daemon
(dunst, from Debian) on the same X display and session bus.

Run inside an X server of its own (with_xvfb.py) and a session bus of its
own (dbus-run-session with tests/support/session-bus.conf, which starts no
service on demand): the daemon is started here. Exits with 77 (skipped)
without dunst.
"""

import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

from tests.harness import runner
from tests.harness.server import QuilloServer
from tests.harness.desktop import Client, join_lobby, screenshot, wait_for, xdotool

NICK_BOX = (303 + 60, 7 + 10)
NICK = "Zelda"


def owns_notifications():
    reply = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"],
        capture_output=True, text=True)
    return "boolean true" in reply.stdout


def visible_windows(class_name):
    try:
        return xdotool("search", "--onlyvisible", "--class", class_name)
    except subprocess.CalledProcessError:  # nothing found
        return []


def say_as_someone_else(address, text):
    query = urllib.parse.urlencode({"room": "lobby", "text": text})
    with urllib.request.urlopen(f"http://{address}/talk.php?{query}", timeout=30) as reply:
        reply.read()


def main(args):
    if not shutil.which("dunst"):
        print("dunst is not installed (scripts/install-deps.sh test)")
        return 77
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    with tempfile.TemporaryDirectory() as work:
        started = QuilloServer(args.server, "--data", os.path.join(work, "data"))
        server, address = started.process, started.address
        daemon = elsewhere = client = None
        try:
            daemon = subprocess.Popen(["dunst"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for("dunst on the session bus", owns_notifications)
            client = Client(args.client, os.path.join(work, "client"))
            client.type_into(NICK_BOX, NICK)
            join_lobby(client, address)
            assert not visible_windows("Dunst"), "a notification before any line"

            # Another program's window takes the keyboard: nobody looks at
            # the chat.
            elsewhere = subprocess.Popen(["xclock"])
            clock = wait_for("the other window", lambda: next(iter(visible_windows("XClock")), None))
            xdotool("windowfocus", "--sync", clock)

            # Qt takes the application for inactive only a moment (0.4 s)
            # after its window lost the keyboard, in case the focus moves on
            # to another of its windows; a line that a held request brings at
            # once may come sooner. Each try says a new line.
            time.sleep(1)
            for attempt in range(1, 6):
                say_as_someone_else(address, f"<bob> {NICK}, are you there? ({attempt})")
                try:
                    # A held request brings the line at once, a poll within 10 s.
                    wait_for("a notification window", lambda: visible_windows("Dunst"), timeout=15)
                    break
                except AssertionError:
                    if attempt == 5:
                        raise
            screenshot(out / "mention_notification.png")
            assert f"> {NICK}, are you there? (1)".encode() in client.result("temp002.txt")
        except AssertionError:
            screenshot(out / "mention_notification_failure.png")
            raise
        finally:
            for process in (client, ):
                if process:
                    process.close()
            for process in (elsewhere, daemon, server):
                if process:
                    process.terminate()
                    process.wait(timeout=10)
    print("the mention brought a notification window; screenshot in", out / "mention_notification.png")
    return 0


if __name__ == "__main__":
    runner.end_to_end(main)
