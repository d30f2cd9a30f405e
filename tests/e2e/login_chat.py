"""The real client logs in to a real server that requires logins, in real X
windows: through the "Log in" dialog, again after a wrong password, with no
secret store and with one (a private GNOME Keyring on a private session bus).

Run inside an X server of its own (with_xvfb.py). Each scenario gets a HOME
of its own under a temporary folder, so the keyring, the settings and the
result files all land there and can be searched for the password.
"""

import base64
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from tests.harness import runner
from tests.harness.server import QuilloServer
from tests.harness.desktop import JOIN, Client, copy_client, say, screenshot, wait_for, xdotool

NICK_BOX = (303 + 60, 7 + 10)
ACCOUNT = "alice"
# xdotool types a letter beyond ASCII by remapping a key for a moment, which
# a fast client may read before the remapping: the UTF-8 of credentials is
# tested where they are sent (test_transfer, test_logins).
PASSWORD = "correct horse battery"


def add_account(server_program, data, name, password):
    subprocess.run([server_program, "--data", data, "--add-account", name],
                   input=password + "\n", text=True, check=True, timeout=60,
                   stdout=subprocess.DEVNULL)


def transcript(address, room):
    token = base64.b64encode(f"{ACCOUNT}:{PASSWORD}".encode()).decode()
    request = urllib.request.Request(f"http://{address}/{room}.txt?random=1",
                                     headers={"Authorization": f"Basic {token}"})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return reply.read()


def login_window(client, seen=()):
    """A "Log in" window of the client not among `seen`."""
    return next((w for w in client.windows("Log in") if w not in seen), None)


def answer_login(client, password, remember=False, seen=()):
    """Waits for a new "Log in" dialog and answers it; returns its window."""
    dialog = wait_for("the Log in dialog", lambda: login_window(client, seen))
    xdotool("windowraise", dialog)
    xdotool("windowfocus", "--sync", dialog)
    # Keys that come before the window takes the focus for itself are lost.
    time.sleep(0.5)
    # The account is prefilled from the nickname box; the caret waits in the
    # password box.
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", 20, password)
    if remember:
        xdotool("key", "Tab", "space")
    xdotool("key", "Return")
    wait_for("the Log in dialog to close", lambda: dialog not in client.windows("Log in"))
    return dialog


def connect(client, address):
    client.type_into(NICK_BOX, ACCOUNT)
    client.type_into((50 + 60, 7 + 10), address)
    client.click((440 + 40, 3 + 12))


def chat_in_lobby(client, address, text):
    wait_for("the room list", lambda: b"lobby" in client.result("temp007.txt"))
    # The file is saved a moment before the window shows the list and
    # enables Join.
    time.sleep(0.5)
    client.click(JOIN)
    wait_for("the first transcript", lambda: (client.folder / "temp002.txt").exists())
    say(client, text)
    wait_for("the line on the server, under the account's name",
             lambda: f"<{ACCOUNT}> {text}".encode() in transcript(address, "lobby"))
    wait_for("the line in the client's own transcript",
             lambda: f"<{ACCOUNT}> {text}".encode() in client.result("temp002.txt"))


def environment(home, bus=None):
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               XDG_DATA_HOME=str(home / ".local/share"), XDG_CACHE_HOME=str(home / ".cache"))
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
    return env


def secrets_on_bus(env):
    reply = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:org.freedesktop.secrets"], env=env, capture_output=True, text=True)
    return "boolean true" in reply.stdout


class HomeClient(Client):
    """A client started with its own HOME (and, when given, session bus)."""

    failure_screenshot = None

    def close(self):
        # A failed step leaves the windows as they were until this moment.
        if sys.exc_info()[0] and HomeClient.failure_screenshot:
            screenshot(HomeClient.failure_screenshot)
        super().close()

    def __init__(self, program, folder, env):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True)
        self.program = copy_client(program, self.folder)
        self.start([str(self.program)], cwd=self.folder, env=env)


def no_secret_store(args, work, address):
    """Refused with a wrong password and asked again; logs in; chats."""
    home = pathlib.Path(work) / "plain-home"
    client = HomeClient(args.client, home / "client", environment(home))
    try:
        connect(client, address)
        first = answer_login(client, "wrong password")
        answer_login(client, PASSWORD, seen=(first,))
        chat_in_lobby(client, address, "hello through the dialog")
    finally:
        client.close()


def with_keyring(args, work, address):
    """Remember keeps the password in the keyring: the next run asks nothing,
    and no file under HOME but the keyring's own holds it."""
    home = pathlib.Path(work) / "keyring-home"
    runtime = home / "run"
    runtime.mkdir(parents=True, mode=0o700)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                           stdout=subprocess.PIPE, text=True, env=environment(home))
    address_line = bus.stdout.readline().strip()
    env = environment(home, address_line)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    # In the foreground, so that it is stopped by its own process id; it
    # reads the login keyring's password from its standard input.
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               text=True, env=env)
    keyring.stdin.write("keyring password")
    keyring.stdin.close()
    try:
        wait_for("the secret store on the session bus", lambda: secrets_on_bus(env))
        first = HomeClient(args.client, home / "first", env)
        try:
            connect(first, address)
            answer_login(first, PASSWORD, remember=True)
            chat_in_lobby(first, address, "remembered from now on")
        finally:
            first.close()

        second = HomeClient(args.client, home / "second", env)
        try:
            connect(second, address)
            wait_for("the room list without a question",
                     lambda: b"lobby" in second.result("temp007.txt") or login_window(second))
            assert not login_window(second), "the second run asked for the password"
            chat_in_lobby(second, address, "no question asked")
        finally:
            second.close()

        keyrings = home / ".local/share/keyrings"
        secret = PASSWORD.encode()
        holders = [str(path) for path in home.rglob("*")
                   if path.is_file() and keyrings not in path.parents and secret in path.read_bytes()]
        assert not holders, f"the password is in files of ours: {holders}"
        # The entry is the server's, in the keyring the secret store keeps.
        found = subprocess.run(["secret-tool", "search", "--all", "server", "Quillo"],
                               env=env, capture_output=True, text=True, timeout=30)
        # secret-tool prints the attributes on its standard error.
        listed = found.stdout + found.stderr
        assert f"attribute.user = http://{address}" in listed, listed
        assert any(keyrings.glob("*.keyring")), "the keyring kept nothing"
    finally:
        for process in (keyring, bus):
            process.terminate()
            process.wait(timeout=10)


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


def plain_http_elsewhere(args, work):
    """A server on another machine that asks for a password over plain http:
    the client shows its error report and never opens the Log in dialog. The
    other machine is a network namespace of the test's own, joined to the
    client's own namespace by a veth pair whose 10.x addresses exist only
    inside the two; the machine's network is never touched."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("plain http to another machine: skipped, making network namespaces needs root and iproute2")
        return
    prefix = f"quillo-e2e-{os.getpid()}"
    subnet = f"10.232.{os.getpid() % 250 + 1}"
    server_ns, client_ns = f"{prefix}-s", f"{prefix}-c"
    made = []
    try:
        try:
            for ns in (server_ns, client_ns):
                ip("netns", "add", ns)
                made.append(ns)
            ip("-n", client_ns, "link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns", server_ns)
            for ns, host in ((server_ns, 1), (client_ns, 2)):
                ip("-n", ns, "addr", "add", f"{subnet}.{host}/30", "dev", "veth0")
                ip("-n", ns, "link", "set", "veth0", "up")
                ip("-n", ns, "link", "set", "lo", "up")
        except subprocess.CalledProcessError as error:
            # A container may refuse namespaces even to root: said, as the
            # skip summary lists it, not failed.
            reason = error.stderr.decode(errors="replace").strip()
            print(f"plain http to another machine: skipped, {' '.join(error.cmd)}: {reason}")
            return
        data = os.path.join(work, "elsewhere-data")
        log = open(os.path.join(work, "elsewhere-server.log"), "w")
        server = subprocess.Popen(["ip", "netns", "exec", server_ns, args.server, "--listen",
                                   f"{subnet}.1:8040", "--data", data, "--require-login"],
                                  stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            line = server.stdout.readline().strip()
            assert line.startswith("listening on "), f"server in the namespace did not start: {line!r}"
            home = pathlib.Path(work) / "elsewhere-home"
            folder = home / "client"
            folder.mkdir(parents=True)
            copy_client(args.client, folder)
            client = Client.__new__(Client)
            client.folder = folder
            client.start(["ip", "netns", "exec", client_ns, str(folder / "quillo")], cwd=folder,
                         env=environment(home))
            try:
                connect(client, f"{subnet}.1:8040")
                wait_for("the error report", lambda: client.other_window("Error") or login_window(client))
                assert not login_window(client), "the client asked for a password over plain http"
                assert not client.result("temp007.txt"), "the refusal page was taken as rooms"
                # The server's own log: asked once, with no account.
                requests = wait_for("the request in the server's log", lambda: [
                    entry for entry in open(log.name).read().splitlines() if entry.startswith("GET ")])
                assert len(requests) == 1 and " 401 " in requests[0] and requests[0].endswith("account=-"), \
                    requests
            finally:
                client.close()
        finally:
            server.terminate()
            server.wait(timeout=10)
            log.close()
    finally:
        for ns in reversed(made):
            ip("netns", "delete", ns)


def main(args):
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    HomeClient.failure_screenshot = out / "login_chat_failure.png"
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data")
        started = QuilloServer(args.server, "--data", data, "--require-login")
        server, address = started.process, started.address
        try:
            add_account(args.server, data, ACCOUNT, PASSWORD)
            no_secret_store(args, work, address)
            with_keyring(args, work, address)
            plain_http_elsewhere(args, work)
        finally:
            server.terminate()
            server.wait(timeout=10)
    print("end-to-end logins passed")


if __name__ == "__main__":
    runner.end_to_end(main)
