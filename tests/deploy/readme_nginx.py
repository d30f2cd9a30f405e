"""README's nginx configs, run as written on loopback.

A config is taken from the first ```nginx block under a README heading and
changed only where this machine must differ: nginx listens on Unix sockets
in the test's folder instead of ports 80 and 443 (no TLS, no fixed port), the
upstream servers are the ones the test started on ports the system picked,
and the logs go into the test's folder. Everything else, the locations,
retries and log formats, runs as a reader would copy it.
"""

import http.client
import os
import pathlib
import re
import shutil
import socket
import subprocess
import time

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
START_TIMEOUT = 30.0


def nginx_program():
    """nginx's path, also for a user whose PATH lacks /usr/sbin; None without one."""
    found = shutil.which("nginx") or "/usr/sbin/nginx"
    return found if os.access(found, os.X_OK) else None


def readme_config(heading):
    """The first nginx block after the README heading `heading`."""
    text = README.read_text()
    start = text.index(f"\n## {heading}\n")
    block = re.search(r"```nginx\n(.*?)```", text[start:], re.S)
    assert block, f"no nginx config under README's \"{heading}\""
    return block.group(1)


def rendered(config, folder, upstream_ports):
    """The config as a whole nginx.conf for a private nginx in `folder`."""
    folder = pathlib.Path(folder)
    lines = []
    servers = 0
    listened = False
    for line in config.splitlines():
        if re.match(r"server\s*\{", line):
            servers += 1
            listened = False
        if re.match(r"\s*listen\s", line):
            # One socket per server block: the first is the chat, any
            # further one (a plain-http redirect) gets nginx-2.sock, ...
            if not listened:
                name = "nginx.sock" if servers == 1 else f"nginx-{servers}.sock"
                lines.append(f"    listen unix:{folder}/{name};")
                listened = True
            continue
        if re.match(r"\s*ssl_certificate", line):
            continue
        lines.append(line)
    text = "\n".join(lines).replace("/var/log/nginx/", f"{folder}/")
    addresses = iter(upstream_ports)

    def upstream(match):
        return f"{match.group(1)}127.0.0.1:{next(addresses)}"
    text, count = re.subn(r"(\n\s*server\s+)127\.0\.0\.1:\d+", upstream, text)
    assert count == len(upstream_ports), f"the config names {count} servers, the test runs {len(upstream_ports)}"
    user = "user root;" if os.geteuid() == 0 else ""
    temp = "\n".join(f"    {kind}_temp_path {folder}/temp-{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""{user}
worker_processes 1;
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/nginx-start.log;
events {{ worker_connections 1024; }}
http {{
{temp}
{text}
}}
"""


class Nginx:
    """A private nginx on a Unix socket, started and stopped by its process id."""

    def __init__(self, config, folder, upstream_ports):
        self.folder = pathlib.Path(folder)
        self.socket = self.folder / "nginx.sock"
        conf = self.folder / "nginx.conf"
        conf.write_text(rendered(config, self.folder, upstream_ports))
        self.process = subprocess.Popen([nginx_program(), "-p", str(self.folder), "-c", str(conf)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + START_TIMEOUT
        while not self.socket.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError(f"nginx did not start: {self.process.stderr.read()}"
                                     f"{self.log('nginx-start.log')}")
            time.sleep(0.05)

    def get(self, path, headers=None, timeout=10.0, socket_name="nginx.sock"):
        """(status, headers, body) of a GET through nginx."""
        connection = UnixHTTPConnection(str(self.folder / socket_name), timeout)
        try:
            connection.request("GET", path, headers=headers or {})
            reply = connection.getresponse()
            return reply.status, dict(reply.getheaders()), reply.read()
        finally:
            connection.close()

    def log(self, name):
        path = self.folder / name
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def check_no_pass_logged(nginx, secret, *extra_logs):
    """No log in nginx's folder (or among `extra_logs`) holds the pass; the
    access log still shows the room creations."""
    access = nginx.log("quillo-access.log")
    assert "/newroom.php" in access, f"room creations are not logged at all:\n{access}"
    for log in nginx.folder.glob("*.log"):
        text = log.read_text(errors="replace")
        assert secret not in text, f"{log.name} shows the pass:\n{text}"
    for name, text in extra_logs:
        assert secret not in text, f"{name} shows the pass:\n{text}"
