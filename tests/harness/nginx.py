"""A private nginx: its own prefix folder, nothing from the system's
configuration, in the foreground so that its process id is ours to stop,
listening on a free loopback port or on a Unix socket in its folder."""

import argparse
import http.client
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time

from tests.harness.ports import free_port, wait_for_port

START_TIMEOUT = 30.0

# TLS as quillo-server speaks it (kTlsPriorities in server/src/http/tlscredentials.h),
# in nginx's words, so that both serve the same protocol and ciphers.
QUILLO_TLS = """
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256;
    ssl_prefer_server_ciphers on;
"""


def nginx_program():
    """nginx's path, also for a user whose PATH lacks /usr/sbin; None without one."""
    found = shutil.which("nginx") or "/usr/sbin/nginx"
    return found if os.access(found, os.X_OK) else None


class Nginx:
    """nginx running `http` (the text of its http block) from `folder`. It is
    ready once 127.0.0.1:port accepts, or once the Unix socket `socket` (a
    file name in `folder`) exists."""

    name = "nginx"

    def __init__(self, folder, http, port=None, socket_name=None, workers=1):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = port
        self.socket = self.folder / socket_name if socket_name else None
        program = nginx_program()
        if not program:
            raise RuntimeError("nginx is not installed (bash scripts/install-deps.sh test)")
        user = "user root;" if os.geteuid() == 0 else ""
        temp = "\n".join(f"    {kind}_temp_path {self.folder}/temp-{kind};"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = self.folder / "nginx.conf"
        conf.write_text(f"""{user}
worker_processes {workers};
daemon off;
pid {self.folder}/nginx.pid;
error_log {self.folder}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
{temp}
{http}
}}
""")
        self.process = subprocess.Popen([program, "-p", str(self.folder), "-c", str(conf),
                                         "-e", str(self.folder / "nginx-error.log")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            if port:
                wait_for_port(port, self.process, "nginx", START_TIMEOUT)
            else:
                self._wait_for_socket()
        except RuntimeError as error:
            self.process.kill()
            self.process.wait()
            details = self.process.stderr.read()
            self.stop()
            raise RuntimeError(f"{error}: {details}{self.log('nginx-error.log')}") from None

    @classmethod
    def serving(cls, folder, root, workers=1, http="", server="", tls=None, access_log=None):
        """nginx on a free loopback port serving the files in `root`; `http`
        and `server` add directives to those blocks; `tls` = (certificate,
        key) serves https with the protocol and ciphers of quillo-server."""
        port = free_port()
        listen = f"listen 127.0.0.1:{port}" + (" ssl" if tls else "") + ";"
        if tls:
            server = f"ssl_certificate {tls[0]};\n    ssl_certificate_key {tls[1]};\n{QUILLO_TLS}\n{server}"
        log = f"access_log {access_log};" if access_log else "access_log off;"
        return cls(folder, f"""
    default_type text/plain;
    types {{ text/plain txt; }}
{http}
    {log}
    server {{
        {listen}
        root {root};
{server}
    }}
""", port=port, workers=workers)

    def _wait_for_socket(self):
        deadline = time.monotonic() + START_TIMEOUT
        while not self.socket.exists():
            if self.process.poll() is not None:
                raise RuntimeError(f"nginx exited at start with status {self.process.returncode}")
            if time.monotonic() > deadline:
                raise RuntimeError("nginx did not start")
            time.sleep(0.05)

    @property
    def proc(self):
        return self.process

    def get(self, path, headers=None, timeout=10.0, socket_name=None):
        """(status, headers, body) of a GET through nginx, on its port or its
        socket (or another socket of its folder)."""
        if socket_name or not self.port:
            connection = UnixHTTPConnection(str(self.folder / socket_name) if socket_name else str(self.socket),
                                            timeout)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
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
        """Stops nginx gracefully (requests under way are finished); returns its status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stderr:
            self.process.stderr.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def main():
    """Serves ROOT from a private nginx in FOLDER, prints its port and runs
    until SIGTERM or SIGINT, then stops nginx (see nginx.sh)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("root")
    parser.add_argument("--http", default="", help="directives for the http block")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    nginx = Nginx.serving(args.folder, args.root, http=args.http, tls=args.tls)
    try:
        print(nginx.port, flush=True)
        nginx.process.wait()
    finally:
        nginx.stop()


if __name__ == "__main__":
    from tests.harness import runner
    signal.signal(signal.SIGINT, lambda number, _frame: sys.exit(128 + number))
    runner.run(main)
