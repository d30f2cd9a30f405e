"""quillo-server processes for the deployment tests, on ports the system picks."""

import http.client
import signal
import subprocess

TIMEOUT = 30.0


class Server:
    """One quillo-server; its request log goes to `log`."""

    def __init__(self, program, log, *options):
        self.log = log
        with open(log, "w") as log_file:
            self.process = subprocess.Popen([program, "--listen", "127.0.0.1:0", *options],
                                            stdout=subprocess.PIPE, stderr=log_file, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the server did not start: {line!r}\n{self.log_text()}")
        self.port = int(line.rsplit(":", 1)[1])

    def get(self, path, headers=None):
        """(status, headers, body) of a GET straight to this server."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            connection.request("GET", path, headers=headers or {})
            reply = connection.getresponse()
            return reply.status, dict(reply.getheaders()), reply.read()
        finally:
            connection.close()

    def log_text(self):
        with open(self.log, errors="replace") as log_file:
            return log_file.read()

    def kill(self):
        """Ends the server at once, as a crash or a lost machine would."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
