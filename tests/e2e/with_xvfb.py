"""Runs a command inside an X server of its own:

    with_xvfb.py [--screen WxHxD] [--ac] COMMAND [ARGS...]

Xvfb picks a free display itself (-displayfd) and reports it once it accepts
clients, so runs in parallel, in other build folders or by other users, never
share or race for a display number, as picking the number beforehand does
(xvfb-run -a looks for a free lock file first and then starts the server).
The display takes a fresh cookie (or, with --ac, lets in every local client,
for programs run as another user) and no TCP. The command's exit status is
returned; the X server stops with it.
"""

import os
import secrets
import selectors
import signal
import subprocess
import sys
import tempfile

DEFAULT_SCREEN = "1280x1024x24"
START_TIMEOUT = 30.0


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


def main(screen, open_to_all, command):
    # ctest ends a test that runs too long with SIGTERM: stop the X server too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    with tempfile.TemporaryDirectory(prefix="quillo-xvfb-") as folder:
        authority = os.path.join(folder, "Xauthority")
        cookie = secrets.token_hex(16)
        open(authority, "wb").close()
        # The server takes every cookie in its file whatever display it names;
        # the entry for the real display is added once the number is known.
        subprocess.run(["xauth", "-q", "-f", authority, "add", ":0", ".", cookie], check=True)
        ready_read, ready_write = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(ready_write), "-screen", "0", screen,
             "-nolisten", "tcp", "-auth", authority, *(["-ac"] if open_to_all else [])],
            pass_fds=(ready_write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(ready_write)
        try:
            display = f":{read_display(ready_read, server)}"
            subprocess.run(["xauth", "-q", "-f", authority, "add", display, ".", cookie], check=True)
            env = dict(os.environ, DISPLAY=display, XAUTHORITY=authority)
            return subprocess.run(command, env=env).returncode
        finally:
            os.close(ready_read)
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()


if __name__ == "__main__":
    arguments = sys.argv[1:]
    screen, open_to_all = DEFAULT_SCREEN, False
    while arguments[:1] in (["--screen"], ["--ac"]):
        if arguments[0] == "--ac":
            open_to_all, arguments = True, arguments[1:]
        elif len(arguments) >= 2:
            screen, arguments = arguments[1], arguments[2:]
        else:
            arguments = []
    if not arguments:
        sys.exit("usage: with_xvfb.py [--screen WxHxD] [--ac] COMMAND [ARGS...]")
    sys.exit(main(screen, open_to_all, arguments))
