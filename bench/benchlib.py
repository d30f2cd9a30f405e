"""What every Python benchmark here shares: free loopback ports, a private
nginx as the reference server, quillo-server on a free port, wrk runs, and
medians over rounds after a warm-up.

    import sys; sys.path.insert(0, os.path.join(ROOT, "bench")); import benchlib
"""

import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# TLS as quillo-server speaks it (kTlsPriorities in server/src/http/tlscredentials.h),
# in nginx's words, so that both serve the same protocol and ciphers.
NGINX_TLS = """
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305;
    ssl_prefer_server_ciphers off;
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_tools(*tools):
    """Exits with a hint when a tool is missing; nginx lives in /usr/sbin, off an
    ordinary user's PATH."""
    if "/usr/sbin" not in os.environ["PATH"].split(os.pathsep):
        os.environ["PATH"] += os.pathsep + "/usr/sbin"
    for tool in tools:
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed (bash scripts/install-deps.sh bench)")


def install_bench_deps():
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "install-deps.sh"), "bench"], check=True)


def measure(run, rounds, warmups=1):
    """Runs `run` warmups times unmeasured, then `rounds` times; returns the results."""
    for _ in range(warmups):
        run()
    return [run() for _ in range(rounds)]


def median(values):
    return statistics.median(values)


def alternating(servers, rounds, run):
    """`run(server)` for each server, `rounds` times, the order swapped every round so
    that neither always goes first; returns {server: [results]}."""
    results = {server: [] for server in servers}
    for r in range(rounds):
        for server in (servers if r % 2 == 0 else list(reversed(servers))):
            results[server].append(run(server))
    return results


def wait_for_port(port, process, what, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"{what} exited at start with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} did not start")


class Nginx:
    """A private nginx on a free loopback port, serving the files in `root`: its own
    prefix, nothing from the system configuration, in the foreground so that its
    process id is ours to stop. `http` and `server` add directives to those blocks;
    `tls` = (certificate, key) serves https with the protocol and ciphers of
    quillo-server."""

    name = "nginx"

    def __init__(self, workdir, root, workers=1, http="", server="", tls=None, access_log=None):
        self.workdir = workdir
        self.port = free_port()
        os.makedirs(workdir, exist_ok=True)
        listen = f"listen 127.0.0.1:{self.port}" + (" ssl" if tls else "") + ";"
        if tls:
            server = f"ssl_certificate {tls[0]};\n    ssl_certificate_key {tls[1]};\n{NGINX_TLS}\n{server}"
        user = "user root;" if os.geteuid() == 0 else ""
        log = f"access_log {access_log};" if access_log else "access_log off;"
        conf = f"""worker_processes {workers};
pid {workdir}/nginx.pid;
error_log {workdir}/nginx-error.log warn;
{user}
events {{ worker_connections 4096; }}
http {{
    default_type text/plain;
    types {{ text/plain txt; }}
    client_body_temp_path {workdir}/tmp-body;
    proxy_temp_path {workdir}/tmp-proxy;
    fastcgi_temp_path {workdir}/tmp-fastcgi;
    uwsgi_temp_path {workdir}/tmp-uwsgi;
    scgi_temp_path {workdir}/tmp-scgi;
{http}
    {log}
    server {{
        {listen}
        root {root};
{server}
    }}
}}
"""
        path = os.path.join(workdir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(
            ["nginx", "-p", workdir, "-c", path, "-e", os.path.join(workdir, "nginx-error.log"),
             "-g", "daemon off;"])
        wait_for_port(self.port, self.proc, "nginx")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # graceful: finish, then exit
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class QuilloServer:
    """quillo-server on a free loopback port; its log goes to `log_path`."""

    name = "quillo-server"

    def __init__(self, binary, args, log_path, env=None):
        self.log = open(log_path, "ab")
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", *args], stdout=subprocess.PIPE,
                                     stderr=self.log, env=env)
        line = self.proc.stdout.readline().decode()
        match = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            self.stop()
            raise SystemExit(f"quillo-server did not start; see {log_path}")
        self.port = int(match.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def parse_latency(text):
    """wrk's "812.00us", "1.23ms", "2.01s" in milliseconds."""
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def run_wrk(url, seconds, connections, headers=(), script=None, threads=2):
    """One wrk run: requests/s, p99 in ms, non-2xx/3xx replies, socket errors, requests."""
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency", "--timeout", "5s"]
    for header in headers:
        cmd += ["-H", header]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = parse_latency(re.search(r"\s99%\s+([\d.]+\w+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    total = int(re.search(r"(\d+) requests in", out).group(1))
    return {"rps": rps, "p99": p99, "non2xx": int(bad.group(1)) if bad else 0,
            "errors": sum(int(g) for g in errors.groups()) if errors else 0, "requests": total}


def make_certificates(folder, *names):
    """A throwaway CA (folder/ca.pem) and a certificate for localhost and 127.0.0.1
    per name (folder/NAME.pem, folder/NAME.key)."""
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "testcerts.sh"), folder, *names], check=True)
    return {name: (os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key")) for name in names}
