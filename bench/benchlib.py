"""What the Python benchmarks share beyond the test harness (tests/harness:
quillo-server and a private nginx on free loopback ports, certificates):
wrk runs, CPU times, and medians over rounds after a warm-up.

    from bench import benchlib
"""

import os
import re
import shutil
import statistics
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

from tests.harness import nginx as _nginx
from tests.harness import server as _server
from tests.harness.certs import make_certificates  # noqa: F401
from tests.harness.ports import free_port, wait_for_port  # noqa: F401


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


def children(pid):
    """The process ids of pid's children (nginx's workers)."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_cpu_seconds(server):
    """CPU time so far of a server and its worker processes."""
    return sum(cpu_seconds(p) for p in [server.proc.pid] + children(server.proc.pid))


def Nginx(workdir, root, workers=1, http="", server="", tls=None, access_log=None):
    """A private nginx on a free loopback port serving the files in `root`
    (harness.nginx.Nginx.serving)."""
    return _nginx.Nginx.serving(workdir, root, workers=workers, http=http, server=server, tls=tls,
                                access_log=access_log)


class QuilloServer(_server.QuilloServer):
    """quillo-server on a free loopback port with `args`; its log goes to `log_path`."""

    def __init__(self, binary, args, log_path, env=None):
        super().__init__(binary, *args, log=log_path, env=env)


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
