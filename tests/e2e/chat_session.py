"""Two client processes chat through the chat server in real X windows.

Run inside an X server of its own (with_xvfb.py). Each client runs from a
folder of its own, since a client saves every reply beside its program file.
The session is driven with xdotool the way a user would: type the server
address, Connect, Join, say a line, create a room. Each client's saved
transcript (the file its view is loaded from) must show the other client's
line; a screenshot of the screen after the session is saved in the output
folder.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

TIMEOUT = 60.0  # generous: a slow machine must not fail the test

# Centres of the controls, in window coordinates (left, top of the control
# plus half its size, plus the offset of its frame where it sits in one).
SERVER_BOX = (50 + 60, 7 + 10)
CONNECT = (440 + 40, 3 + 12)
JOIN = (8 + 432 + 40, 34 + 17 + 12)
CREATE_NEW = (8 + 432 + 40, 34 + 48 + 12)
SAY_BOX = (8 + 42 + 235, 209 + 227 + 10)


def wait_for(what, condition, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True,
                          capture_output=True, text=True).stdout.split()


class Client:
    """A client process whose result files land in `folder`."""

    def __init__(self, program, folder):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir()
        self.program = self.folder / "quillo"
        shutil.copy2(program, self.program)
        self.start([str(self.program)], cwd=self.folder)

    def start(self, command, **popen_options):
        self.process = subprocess.Popen(command, **popen_options)
        self.window = wait_for("the client window", self.find_window)

    def windows(self, title):
        try:
            return xdotool("search", "--all", "--onlyvisible", "--pid", self.process.pid,
                           "--name", f"^{title}$")
        except subprocess.CalledProcessError:  # nothing found
            return []

    def find_window(self):
        return next(iter(self.windows("Quillo")), None)

    def other_window(self, title):
        """A visible window of this client with this title, besides the main one."""
        return next((w for w in self.windows(title) if w != self.window), None)

    def click(self, point, double=False):
        # Both windows open centred, one over the other. Without a window
        # manager a click neither raises a window nor gives it the keyboard:
        # do both first.
        xdotool("windowraise", self.window)
        xdotool("windowfocus", "--sync", self.window)
        xdotool("mousemove", "--window", self.window, *point)
        xdotool("click", *(["--repeat", 2] if double else []), 1)
        time.sleep(0.2)

    def type_into(self, point, text):
        self.click(point)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", 20, text)

    def result(self, name):
        path = self.folder / name
        return path.read_bytes() if path.exists() else b""

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def start_server(program, *options):
    """Starts quillo-server on a port of the system's choosing; returns it and its address."""
    server = subprocess.Popen([program, "--listen", "127.0.0.1:0", *options],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline().strip()
    if not line.startswith("listening on "):
        server.kill()
        raise AssertionError(f"server did not start: {line!r}")
    return server, line.removeprefix("listening on ")


def transcript(address, room):
    with urllib.request.urlopen(f"http://{address}/{room}.txt?random=1") as reply:
        return reply.read()


def join_lobby(client, address):
    client.type_into(SERVER_BOX, address)
    client.click(CONNECT)
    wait_for("the room list", lambda: b"lobby" in client.result("temp007.txt"))
    client.click(JOIN)
    wait_for("the first transcript", lambda: (client.folder / "temp002.txt").exists())


def say(client, text):
    client.type_into(SAY_BOX, text)
    xdotool("key", "Return")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    with tempfile.TemporaryDirectory() as work:
        server, address = start_server(args.server, "--data", os.path.join(work, "data"))
        alice = bob = None
        try:
            alice = Client(args.client, os.path.join(work, "alice"))
            bob = Client(args.client, os.path.join(work, "bob"))
            join_lobby(alice, address)
            join_lobby(bob, address)

            say(alice, "hello from alice")
            wait_for("alice's line on the server",
                     lambda: b"> hello from alice" in transcript(address, "lobby"))
            say(bob, "hi alice, bob here")
            wait_for("bob's own poll after his say",
                     lambda: b"> hello from alice" in bob.result("temp002.txt")
                     and b"> hi alice, bob here" in bob.result("temp002.txt"))
            # Alice sees bob's line at her next regular poll, at most 10 s later.
            wait_for("bob's line in alice's transcript",
                     lambda: b"> hi alice, bob here" in alice.result("temp002.txt"), timeout=TIMEOUT + 10)

            alice.click(CREATE_NEW)
            dialog = wait_for("the new room dialog", lambda: alice.other_window("Create New Room"))
            xdotool("windowfocus", "--sync", dialog)
            xdotool("type", "--delay", 20, "garden")
            xdotool("key", "Return")
            wait_for("the refreshed room list", lambda: b"garden" in alice.result("temp007.txt"))
            assert b"created" in alice.result("temp009.txt"), alice.result("temp009.txt")
            reply_box = wait_for("the server's reply box", lambda: alice.other_window("Quillo"))
            time.sleep(0.5)
            subprocess.run(["import", "-window", "root", str(out / "chat_session.png")], check=True)
            xdotool("windowfocus", "--sync", reply_box)
            xdotool("key", "Return")
            wait_for("the reply box and the dialog to close",
                     lambda: not alice.other_window("Quillo")
                     and not alice.other_window("Create New Room"))

            lines = transcript(address, "lobby").splitlines()
            assert len(lines) == 2 and lines[0].endswith(b"> hello from alice") \
                and lines[1].endswith(b"> hi alice, bob here"), lines
        except AssertionError:
            subprocess.run(["import", "-window", "root", str(out / "chat_session_failure.png")])
            raise
        finally:
            for client in (alice, bob):
                if client:
                    client.close()
            server.terminate()
            server_status = server.wait(timeout=10)
    # A sanitizer's report at exit, or a crash while stopping, shows here.
    assert server_status == 0, f"the server exited with status {server_status}"
    print("end-to-end chat session passed; screenshot in", out / "chat_session.png")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as failure:
        print("FAILED:", failure, file=sys.stderr)
        sys.exit(1)
