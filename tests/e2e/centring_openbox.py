"""Starts the client again and again under a real window manager (openbox)
and checks that every window is centred on the screen by its frame.

Run inside an X server of its own (with_xvfb.py). Each start is measured from
outside, as a user would see it: the client area's position and size from
xwininfo, the frame's extents from _NET_FRAME_EXTENTS, once the window has
stood still. Every few starts the new room dialog is opened too (Connect
needs a chat server, started here on a free port) and measured the same way.
The frame's centre must be within 1 px of the work area's centre. How many
windows moved after they first appeared framed is counted and told: a
window that appears in place does not jump, but a move is no failure.
"""

import os
import re
import subprocess
import tempfile
import time

from tests.harness import runner
from tests.harness.desktop import CONNECT, CREATE_NEW, SERVER_BOX, Client, wait_for
from tests.harness.server import QuilloServer

TOLERANCE = 1     # px
SETTLE = 0.6      # s the geometry must stay the same before it is taken
SETTLE_TIMEOUT = 15.0


def xprop(*args):
    return subprocess.run(["xprop", *args], capture_output=True, text=True).stdout


def cardinals(text):
    return [int(n) for n in re.findall(r"-?\d+", text.partition("=")[2])]


def start_openbox(folder):
    """openbox with its packaged settings (no user's own), once it manages the screen."""
    env = dict(os.environ, XDG_CONFIG_HOME=folder, XDG_CACHE_HOME=folder)
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("openbox to manage the screen",
             lambda: wm.poll() is None and "window id" in xprop("-root", "_NET_SUPPORTING_WM_CHECK")
             and cardinals(xprop("-root", "_NET_WORKAREA")))
    return wm


def frame_of(window):
    """(x, y, width, height) of the window's frame, or None while it is not framed."""
    info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True)
    if info.returncode != 0 or "IsViewable" not in info.stdout:
        return None
    fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(-?\d+)\s*$", info.stdout, re.M))
    extents = cardinals(xprop("-id", str(window), "_NET_FRAME_EXTENTS"))
    if len(extents) != 4:
        return None
    left, right, top, bottom = extents
    x, y = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
    width, height = int(fields["Width"]), int(fields["Height"])
    return (x - left, y - top, width + left + right, height + top + bottom)


def settled_frame(window):
    """The frame once it has stood still for SETTLE seconds, and whether it
    moved after it was first seen framed."""
    first = last = None
    since = time.monotonic()
    deadline = since + SETTLE_TIMEOUT
    while time.monotonic() < deadline:
        frame = frame_of(window)
        now = time.monotonic()
        first = first or frame
        if frame != last:
            last, since = frame, now
        elif frame is not None and now - since >= SETTLE:
            return frame, frame != first
        time.sleep(0.02)
    raise AssertionError(f"the frame of window {window} did not settle (last seen: {last})")


def off_centre(frame, area):
    """How far the frame's centre is from the area's centre, in px (x, y)."""
    fx, fy, fw, fh = frame
    ax, ay, aw, ah = area
    return ((2 * fx + fw - 2 * ax - aw) / 2, (2 * fy + fh - 2 * ay - ah) / 2)


def options(parser):
    parser.add_argument("--starts", type=int, default=30)
    parser.add_argument("--dialog-every", type=int, default=3)


def main(args):

    failures, measured, jumps = [], 0, 0
    with tempfile.TemporaryDirectory() as work:
        wm = start_openbox(work)
        server = QuilloServer(args.server, "--data", os.path.join(work, "data"))
        address = server.address
        area = tuple(cardinals(xprop("-root", "_NET_WORKAREA"))[:4])
        try:
            for start in range(1, args.starts + 1):
                client = Client(args.client, os.path.join(work, f"start{start}"))
                try:
                    frame, jumped = settled_frame(client.window)
                    report(failures, start, "main window", frame, area)
                    measured += 1
                    jumps += jumped
                    if args.dialog_every and start % args.dialog_every == 0:
                        client.type_into(SERVER_BOX, address)
                        client.click(CONNECT)
                        wait_for("the room list", lambda: client.result("temp007.txt"))
                        client.click(CREATE_NEW)
                        dialog = wait_for("the new room dialog", lambda: client.other_window("Create New Room"))
                        frame, jumped = settled_frame(dialog)
                        report(failures, start, "new room dialog", frame, area)
                        measured += 1
                        jumps += jumped
                finally:
                    client.close()
        finally:
            server.stop()
            wm.terminate()
            wm.wait(timeout=10)
    print(f"{measured - len(failures)} of {measured} frames centred within {TOLERANCE} px "
          f"under openbox ({args.starts} starts); {jumps} moved after they appeared")
    for failure in failures:
        print("  NOT CENTRED:", failure)
    return 1 if failures else 0


def report(failures, start, what, frame, area):
    dx, dy = off_centre(frame, area)
    if abs(dx) > TOLERANCE or abs(dy) > TOLERANCE:
        failures.append(f"start {start}, {what}: frame {frame}, {dx:+.1f}, {dy:+.1f} px off the centre")


if __name__ == "__main__":
    runner.end_to_end(main, needs=("client", "server"), more=options)
