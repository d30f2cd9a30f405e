"""The steps of a chat, as a user takes them in a real desktop client window
(under an X server such as tests/e2e/with_xvfb.py's): start a client in a
folder of its own, connect and join a room, say a line, create a room. The
clients are driven with xdotool; what a client shows is read from the result
file its view is loaded from.
"""

import os
import pathlib
import shutil
import ssl
import subprocess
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


def screenshot(path):
    subprocess.run(["import", "-window", "root", str(path)])


TRANSFER_MODULE = "libquillo_transfer.so"


def copy_client(program, folder, name="quillo"):
    """`program` copied into `folder` with the transfer module that it loads
    from beside itself; returns the copy's path. A build from before the
    module (a benchmark's --before) has none to copy; a build that lost it
    shows the client's own "module is missing" report."""
    program = pathlib.Path(program)
    copy = pathlib.Path(folder) / name
    shutil.copy2(program, copy)
    module = program.parent / TRANSFER_MODULE
    if module.exists():
        shutil.copy2(module, pathlib.Path(folder) / TRANSFER_MODULE)
    return copy


class Client:
    """A client process whose result files land in `folder`. `settings` go into
    its own settings file there (e.g. {"CAFile": path}), not the user's."""

    def __init__(self, program, folder, settings=None):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir()
        self.program = copy_client(program, self.folder)
        environment = None
        if settings:
            config = self.folder / "config"
            (config / "Vorlane").mkdir(parents=True)
            with open(config / "Vorlane" / "Quillo.conf", "w") as f:
                f.write("[General]\n" + "".join(f"{k}={v}\n" for k, v in settings.items()))
            environment = dict(os.environ, XDG_CONFIG_HOME=str(config))
        self.start([str(self.program)], cwd=self.folder, env=environment)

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


def transcript(address, room, ca=None):
    """A room's transcript from the server at `address`: host:port for http, or a
    URL base such as https://127.0.0.1:8443, checked against the CA file `ca`."""
    base = address if "://" in address else f"http://{address}"
    context = ssl.create_default_context(cafile=ca) if base.startswith("https:") else None
    with urllib.request.urlopen(f"{base}/{room}.txt?random=1", context=context, timeout=30) as reply:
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


def create_room(client, name, screenshot_to=None):
    """Creates a room through the new room dialog, then closes the server's reply
    box (after a screenshot, when asked); returns the reply shown."""
    client.click(CREATE_NEW)
    dialog = wait_for("the new room dialog", lambda: client.other_window("Create New Room"))
    xdotool("windowfocus", "--sync", dialog)
    xdotool("type", "--delay", 20, name)
    xdotool("key", "Return")
    wait_for("the refreshed room list", lambda: name.encode() in client.result("temp007.txt"))
    reply_box = wait_for("the server's reply box", lambda: client.other_window("Quillo"))
    if screenshot_to:
        time.sleep(0.5)
        subprocess.run(["import", "-window", "root", str(screenshot_to)], check=True)
    xdotool("windowfocus", "--sync", reply_box)
    xdotool("key", "Return")
    wait_for("the reply box and the dialog to close",
             lambda: not client.other_window("Quillo") and not client.other_window("Create New Room"))
    return client.result("temp009.txt")


def two_chat(alice, bob, transcript_of, first="hello from alice", second="hi alice, bob here"):
    """Alice says a line, then bob; each must see both in the transcript their
    window shows. `transcript_of()` reads the lobby from the server alice uses."""
    say(alice, first)
    wait_for("alice's line on the server", lambda: f"> {first}".encode() in transcript_of())
    say(bob, second)
    wait_for("bob's own poll after his say",
             lambda: f"> {first}".encode() in bob.result("temp002.txt")
             and f"> {second}".encode() in bob.result("temp002.txt"))
    # Alice sees bob's line at her next regular poll, at most 10 s later.
    wait_for("bob's line in alice's transcript",
             lambda: f"> {second}".encode() in alice.result("temp002.txt"), timeout=TIMEOUT + 10)
