"""Runs a command inside an X server of its own:

    with_xvfb.py [--screen WxHxD] [--ac] [--unix-socket] COMMAND [ARGS...]

Xvfb picks a free display itself (-displayfd) and reports it once it accepts
clients, so runs in parallel, in other build folders or by other users, never
share or race for a display number, as picking the number beforehand does
(xvfb-run -a looks for a free lock file first and then starts the server).
The display takes a fresh cookie, written before the server starts (or, with
--ac, lets in every local client, for programs run as another user), and no
TCP; clients reach it through its abstract socket only, so that it makes no
/tmp/.X11-unix folder. An abstract socket belongs to its network namespace:
--unix-socket adds the socket in /tmp/.X11-unix, for a test that runs its
client in a network namespace of its own; the folder goes again when the
server stops, if this run made it and nothing else is in it. Without
XDG_RUNTIME_DIR the command gets a runtime folder of its own. The command's
exit status is returned; the X server stops with it, and its folder in /tmp
(cookie and runtime folder) goes also on Ctrl-C, SIGTERM and SIGHUP.
"""

import os
import secrets
import selectors
import signal
import struct
import subprocess
import sys
import tempfile

DEFAULT_SCREEN = "1280x1024x24"
START_TIMEOUT = 30.0
FAMILY_WILD = 0xFFFF
X11_SOCKET_FOLDER = "/tmp/.X11-unix"


def read_display(fd, server):
    """The display number that Xvfb writes to `fd` once it is ready."""
    text = b""
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while not text.endswith(b"\n"):
            if not selector.select(START_TIMEOUT):
                raise RuntimeError(f"Xvfb did not start within {START_TIMEOUT:.0f} s")
            chunk = os.read(fd, 64)
            if not chunk:
                raise RuntimeError(f"Xvfb exited at start with status {server.wait()}")
            text += chunk
    return int(text)


def wildcard_entry(cookie):
    """An X authority entry for any host and any display number, so the file
    is complete before Xvfb has picked its display (each field: a 16-bit
    big-endian length, then the bytes)."""
    def field(data):
        return struct.pack(">H", len(data)) + data
    return (struct.pack(">H", FAMILY_WILD) + field(b"") + field(b"")
            + field(b"MIT-MAGIC-COOKIE-1") + field(cookie))


def main(screen, open_to_all, unix_socket, command):
    # ctest ends a test that runs too long with SIGTERM, a closed terminal
    # sends SIGHUP: stop the X server and remove the cookie's folder then too
    # (Ctrl-C does so through KeyboardInterrupt).
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, _frame: sys.exit(128 + number))
    with tempfile.TemporaryDirectory(prefix="quillo-xvfb-") as folder:
        authority = os.path.join(folder, "Xauthority")
        cookie = secrets.token_bytes(16)
        with open(authority, "wb") as file:
            file.write(wildcard_entry(cookie))
        socket_folder_made = unix_socket and not os.path.exists(X11_SOCKET_FOLDER)
        ready_read, ready_write = os.pipe()
        # -noreset: by default the server resets whenever its last client
        # leaves, and refuses connections meanwhile; a test that polls with
        # short-lived xdotool calls while a slow client (a sanitizer build)
        # starts would make that client fail to connect.
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(ready_write), "-screen", "0", screen, "-noreset",
             "-nolisten", "tcp", *([] if unix_socket else ["-nolisten", "unix"]), "-auth", authority,
             *(["-ac"] if open_to_all else [])],
            pass_fds=(ready_write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(ready_write)
        try:
            display = f":{read_display(ready_read, server)}"
            env = dict(os.environ, DISPLAY=display, XAUTHORITY=authority)
            # Without a runtime folder Qt makes /tmp/runtime-USER and leaves
            # it; one inside ours goes with it.
            if not os.environ.get("XDG_RUNTIME_DIR"):
                env["XDG_RUNTIME_DIR"] = os.path.join(folder, "runtime")
                os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
            return subprocess.run(command, env=env).returncode
        finally:
            os.close(ready_read)
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            if socket_folder_made:
                # Another X server may have put its socket there meanwhile.
                try:
                    os.rmdir(X11_SOCKET_FOLDER)
                except OSError:
                    pass


if __name__ == "__main__":
    arguments = sys.argv[1:]
    screen, open_to_all, unix_socket = DEFAULT_SCREEN, False, False
    while arguments[:1] in (["--screen"], ["--ac"], ["--unix-socket"]):
        if arguments[0] == "--ac":
            open_to_all, arguments = True, arguments[1:]
        elif arguments[0] == "--unix-socket":
            unix_socket, arguments = True, arguments[1:]
        elif len(arguments) >= 2:
            screen, arguments = arguments[1], arguments[2:]
        else:
            arguments = []
    if not arguments:
        sys.exit("usage: with_xvfb.py [--screen WxHxD] [--ac] [--unix-socket] COMMAND [ARGS...]")
    sys.exit(main(screen, open_to_all, unix_socket, arguments))
