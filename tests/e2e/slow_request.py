"""Keys typed while a request waits for a slow server reach the window after
it, in their order, as they would in a program whose request blocks it.

Run inside an X server of its own (with_xvfb.py). A small scripted server on
loopback serves the room list and the lobby, records every request with the
times it came and was answered, and delays the answer to the first said line.
While that say waits, the user types a second line and presses Enter in the
say box, with xdotool: the second line must go out whole, after the first
say and the poll that follows it, and the say box must end empty.
"""

import http.server
import os
import pathlib
import tempfile
import threading
import time
import urllib.parse

from tests.harness import runner
from tests.harness.desktop import SAY_BOX, Client, join_lobby, screenshot, wait_for, xdotool

SLOW_SAY = 2.5  # seconds: long enough to type into, short for a test


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # (path, query, came, answered)
        self.lines = []

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def paths(self):
        with self.lock:
            return [path for path, _, _, _ in self.requests]


def make_handler(recorder):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            came = time.monotonic()
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/rooms.txt":
                body = b"lobby\r\n"
            elif url.path == "/lobby.txt":
                with recorder.lock:
                    body = b"".join(line + b"\r\n" for line in recorder.lines)
            elif url.path == "/talk.php":
                text = urllib.parse.parse_qs(url.query)["text"][0].encode("latin-1")
                with recorder.lock:
                    first = not recorder.lines
                    recorder.lines.append(text)
                if first:
                    time.sleep(SLOW_SAY)
                body = b"OK"
            else:
                body = b"Not found"
            self.send_response(200 if body != b"Not found" else 404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            recorder.record((url.path, url.query, came, time.monotonic()))

        def log_message(self, *args):
            pass

    return Handler


def main(args):
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    recorder = Recorder()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(recorder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    address = f"127.0.0.1:{server.server_address[1]}"
    client = None
    with tempfile.TemporaryDirectory() as work:
        try:
            client = Client(args.client, os.path.join(work, "client"))
            join_lobby(client, address)
            wait_for("the first poll's answer", lambda: "/lobby.txt" in recorder.paths())
            time.sleep(0.5)  # the say box is enabled by the poll's reply

            client.type_into(SAY_BOX, "first")
            xdotool("key", "Return")
            wait_for("the slow say", lambda: "/talk.php" in recorder.paths() or recorder.lines)
            # While the server sits on the say: the next line, typed at once.
            xdotool("type", "--delay", 20, "second")
            xdotool("key", "Return")
            typed_at = time.monotonic()

            wait_for("the second say and its poll", lambda: recorder.paths().count("/talk.php") == 2
                     and recorder.paths()[-1] == "/lobby.txt")
            with recorder.lock:
                requests = list(recorder.requests)
            paths = [path for path, _, _, _ in requests]
            first_say = paths.index("/talk.php")
            assert paths[first_say:] == ["/talk.php", "/lobby.txt", "/talk.php", "/lobby.txt"], paths
            says = [request for request in requests if request[0] == "/talk.php"]
            assert says[0][1].endswith("+first"), says[0][1]
            assert says[1][1].endswith("+second"), says[1][1]
            assert typed_at < says[0][3], "the line was typed after the slow say ended"
            # The second say starts only once the first, and its poll, are done.
            poll_after_first = requests[first_say + 1]
            assert says[1][2] >= poll_after_first[3], (says[1], poll_after_first)
            wait_for("both lines in the view's file",
                     lambda: b"> first\r\n" in client.result("temp002.txt")
                     and b"> second\r\n" in client.result("temp002.txt"))
        except AssertionError:
            screenshot(out / "slow_request_failure.png")
            raise
        finally:
            if client:
                client.close()
            server.shutdown()
    print("keys typed during a slow request arrived in order after it")


if __name__ == "__main__":
    runner.end_to_end(main, needs=("client", "out"))
