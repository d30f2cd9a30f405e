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
same run. With --profile, perf records quillo-server during one more round of
each scenario and the top of each report is printed, to show where the time goes.

    python3 bench/server/bench_tls.py --server build/bin/quillo-server
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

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
    """Whether a second connection resumes the session of the first (TLS 1.3 ticket)."""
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
    return reused


def profile(server, url, headers, seconds, connections, workdir, title):
    data = os.path.join(workdir, "perf.data")
    perf = subprocess.Popen(["perf", "record", "-g", "-o", data, "-p", str(server.proc.pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    benchlib.run_wrk(url, seconds, connections, headers)
    perf.send_signal(2)
    perf.wait()
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso,symbol",
                             "--percent-limit", "1.5", "-g", "none"],
                            capture_output=True, text=True).stdout
    print(f"\nperf, quillo-server, {title}: self time by library and function")
    for line in report.splitlines():
        if line.strip() and not line.startswith("#"):
            print("  " + line.rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(benchlib.ROOT, "build", "bin", "quillo-server"))
    parser.add_argument("--seconds", type=int, default=3, help="length of each measurement")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--profile", action="store_true", help="also profile quillo-server with perf")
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

        resumed = {s.name: "yes" if resumes(s.port, ca) else "no" for s in servers}
        print(f"{cores} cores; both: ECDSA P-256 certificate, TLS 1.2-1.3, AES-GCM/ChaCha20 ciphers, "
              f"{cores} workers/threads, a log line per request; room list of {len(rooms)} B")
        print(f"a reconnecting client resumes its session: ours {resumed[ours.name]}, nginx {resumed[nginx.name]} "
              "(wrk resumes where the server lets it)")
        print(f"wrk: {args.connections} connections, {args.seconds} s per measurement, "
              f"median of {args.rounds} rounds after a warm-up, servers alternating\n")
        header = f"{'over https':40} {'ours':>10} {'nginx':>10} {'ratio':>6}  {'target':>8}  {'ours p99':>9} {'nginx p99':>10}"
        print(header)
        print("-" * len(header))
        misses = []
        for title, headers, target in SCENARIOS:
            def run(server):
                res = benchlib.run_wrk(f"https://localhost:{server.port}/rooms.txt?random=1", args.seconds,
                                       args.connections, headers)
                if res["non2xx"] or res["errors"]:
                    print(f"  ! {server.name}: {res['non2xx']} non-2xx, {res['errors']} socket errors")
                return res
            benchlib.measure(lambda: [run(s) for s in servers], rounds=0, warmups=1)
            results = benchlib.alternating(servers, args.rounds, run)
            med = {s: benchlib.median([r["rps"] for r in results[s]]) for s in servers}
            p99 = {s: benchlib.median([r["p99"] for r in results[s]]) for s in servers}
            ratio = med[ours] / med[nginx]
            verdict = "ok" if ratio >= target else "MISS"
            if ratio < target:
                misses.append((title, headers))
            print(f"{title:40} {med[ours]:10.0f} {med[nginx]:10.0f} {ratio:5.2f}x  >={target:.1f} {verdict:4}  "
                  f"{p99[ours]:7.2f}ms {p99[nginx]:8.2f}ms", flush=True)
        if args.profile:
            for title, headers, _ in SCENARIOS:
                profile(ours, f"https://localhost:{ours.port}/rooms.txt?random=1", headers, args.seconds,
                        args.connections, workdir, title)
        elif misses:
            print("\nA target is missed: run again with --profile to see where quillo-server spends its time.")
    finally:
        for server in reversed(servers):
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
