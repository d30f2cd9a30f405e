#!/usr/bin/env python3
"""quillo-server serving https itself, next to nginx serving the same room list
with the same certificate (ECDSA P-256, made for the run), the same protocols
(TLS 1.2 and 1.3) and the same ciphers, both on loopback with a worker per core
and a log line per request written to a file; wrk drives each in turn.

  new connections/s   one request per connection (Connection: close): every
                      request pays a TCP connect and a full handshake
  keep-alive req/s    requests on open connections: the record layer alone

Each figure is the median of a fixed number of rounds after a warm-up, the two
servers alternating which goes first; the ratio ours/nginx is measured in the
same run, and so is each server's CPU time per request (its process and
workers, from /proc), which other programs on the machine disturb far less
than a rate. With --profile, perf records each server during one more run of each
scenario, and each server's CPU per request is split by library (kernel,
TLS library, crypto libraries, libc, the server itself), to show where the
time goes.

    python3 -m bench.server.bench_tls --server build/bin/quillo-server
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

from bench import benchlib

SCENARIOS = [
    # title, extra wrk headers, target ratio ours/nginx
    ("new connections/s (Connection: close)", ["Connection: close"], 0.9),
    ("keep-alive requests/s", [], 1.0),
]


def handshake_check(port, ca):
    """The room list over https, checked against the throwaway CA."""
    import ssl
    context = ssl.create_default_context(cafile=ca)
    with urllib.request.urlopen(f"https://localhost:{port}/rooms.txt", context=context, timeout=10) as reply:
        return reply.read()


def resumes(port, ca):
    """Whether a second connection resumes the session of the first (TLS 1.3 ticket),
    and the protocol and cipher it got."""
    import socket
    import ssl
    context = ssl.create_default_context(cafile=ca)
    session = None
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
                tls.sendall(b"GET /rooms.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                while tls.recv(65536):
                    pass
                reused, session = tls.session_reused, tls.session
                cipher, version, _ = tls.cipher()
                negotiated = f"{version} {cipher}"
    return reused, negotiated


def profile(server, url, headers, seconds, connections, workdir):
    """Shares of the server's CPU time by library (its workers' for nginx), from
    perf during one more wrk run."""
    data = os.path.join(workdir, "perf.data")
    pids = [server.proc.pid] if isinstance(server, benchlib.QuilloServer) else benchlib.children(server.proc.pid)
    perf = subprocess.Popen(["perf", "record", "-g", "-o", data, "-p", ",".join(map(str, pids))],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    benchlib.run_wrk(url, seconds, connections, headers)
    perf.send_signal(signal.SIGINT)
    perf.wait()
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso",
                             "-g", "none", "--percent-limit", "2"], capture_output=True, text=True).stdout
    shares = {}
    for line in report.splitlines():
        match = re.match(r"\s*([\d.]+)%\s+(\S+)", line)
        if match and not line.startswith("#"):
            name = re.sub(r"\.so[.\d]*$", "", match.group(2))
            shares[name] = float(match.group(1)) / 100
    return shares


def print_profiles(title, servers, cpu, shares):
    print(f"\n{title}: server CPU per request by library (perf shares of the measured CPU time)")
    for server in servers:
        parts = sorted(shares[server].items(), key=lambda kv: -kv[1])
        print(f"  {server.name:14} {cpu[server]:5.0f}us: " +
              ", ".join(f"{name} {share * cpu[server]:.0f}us" for name, share in parts))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(benchlib.ROOT, "build", "bin", "quillo-server"))
    parser.add_argument("--seconds", type=int, default=3, help="length of each measurement")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--profile", action="store_true", help="also profile both servers with perf: CPU per request by library")
    args = parser.parse_args()
    benchlib.install_bench_deps()
    benchlib.find_tools("wrk", "nginx", "openssl", *(["perf"] if args.profile else []))

    workdir = tempfile.mkdtemp(prefix="quillo-bench-tls-")
    os.chmod(workdir, 0o755)
    servers = []
    try:
        cert, key = benchlib.make_certificates(os.path.join(workdir, "tls"), "localhost")["localhost"]
        ca = os.path.join(workdir, "tls", "ca.pem")
        ours = benchlib.QuilloServer(os.path.abspath(args.server),
                                     ["--data", os.path.join(workdir, "data"), "--tls-cert", cert, "--tls-key", key,
                                      "--max-per-address", "100000"],
                                     os.path.join(workdir, "quillo-server.log"))
        servers.append(ours)
        www = os.path.join(workdir, "www")
        os.makedirs(www)
        rooms = handshake_check(ours.port, ca)
        with open(os.path.join(www, "rooms.txt"), "wb") as f:
            f.write(rooms)
        cores = os.cpu_count() or 1
        nginx = benchlib.Nginx(os.path.join(workdir, "nginx"), www, workers=cores, tls=(cert, key),
                               http="    keepalive_requests 1000000;\n"
                                    "    log_format tls '$request $status $ssl_protocol $ssl_session_reused';",
                               access_log=os.path.join(workdir, "nginx-access.log") + " tls")
        servers.append(nginx)
        if handshake_check(nginx.port, ca) != rooms:
            raise SystemExit("the servers serve different room lists")

        probes = {s.name: resumes(s.port, ca) for s in servers}
        resumed = {name: "yes" if reused else "no" for name, (reused, _) in probes.items()}
        print(f"{cores} cores; both: ECDSA P-256 certificate, TLS 1.2-1.3, AES-GCM/ChaCha20 ciphers, "
              f"{cores} workers/threads, a log line per request; room list of {len(rooms)} B")
        print(f"a reconnecting client resumes its session: ours {resumed[ours.name]}, nginx {resumed[nginx.name]} "
              "(wrk resumes where the server lets it); negotiated: "
              + ", ".join(f"{name} {negotiated}" for name, (_, negotiated) in probes.items()))
        print(f"wrk: {args.connections} connections, {args.seconds} s per measurement, "
              f"median of {args.rounds} rounds after a warm-up, servers alternating\n")
        header = (f"{'over https':40} {'ours':>10} {'nginx':>10} {'ratio':>6}  {'target':>8}  {'ours p99':>9} "
                  f"{'nginx p99':>10}  {'server CPU per request, ours':>29} {'nginx':>7}")
        print(header)
        print("-" * len(header))
        misses = []
        profiles = {}
        for title, headers, target in SCENARIOS:
            def run(server):
                before = benchlib.server_cpu_seconds(server)
                res = benchlib.run_wrk(f"https://localhost:{server.port}/rooms.txt?random=1", args.seconds,
                                       args.connections, headers)
                res["cpu_us"] = (benchlib.server_cpu_seconds(server) - before) / max(1, res["requests"]) * 1e6
                if res["non2xx"] or res["errors"]:
                    print(f"  ! {server.name}: {res['non2xx']} non-2xx, {res['errors']} socket errors")
                return res
            benchlib.measure(lambda: [run(s) for s in servers], rounds=0, warmups=1)
            results = benchlib.alternating(servers, args.rounds, run)
            med = {s: benchlib.median([r["rps"] for r in results[s]]) for s in servers}
            p99 = {s: benchlib.median([r["p99"] for r in results[s]]) for s in servers}
            cpu = {s: benchlib.median([r["cpu_us"] for r in results[s]]) for s in servers}
            # Judged as shown, to two places: a tie is no miss.
            ratio = round(med[ours] / med[nginx], 2)
            verdict = "ok" if ratio >= target else "MISS"
            if ratio < target:
                misses.append((title, headers))
            if args.profile:
                url = "https://localhost:{}/rooms.txt?random=1"
                profiles[title] = (cpu, {s: profile(s, url.format(s.port), headers, args.seconds, args.connections,
                                                    workdir) for s in servers})
            print(f"{title:40} {med[ours]:10.0f} {med[nginx]:10.0f} {ratio:5.2f}x  >={target:.1f} {verdict:4}  "
                  f"{p99[ours]:7.2f}ms {p99[nginx]:8.2f}ms  {cpu[ours]:27.0f}us {cpu[nginx]:5.0f}us", flush=True)
        for title, (cpu, shares) in profiles.items():
            print_profiles(title, servers, cpu, shares)
        if misses and not args.profile:
            print("\nA target is missed: run again with --profile to see where each server spends its time.")
    finally:
        for server in reversed(servers):
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
