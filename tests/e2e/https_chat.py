"""Two client windows chat over https, checked against a private certificate
authority that only their CAFile setting trusts.

    https_chat.py --front own    quillo-server serves TLS itself
    https_chat.py --front nginx  nginx ends TLS in front of a plain quillo-server
                                 on loopback, as README's "Running for a team" sets up

Run inside an X server of its own (with_xvfb.py). The authority and the
server's certificate (for 127.0.0.1) are made for the run; nginx is a private
one, started as the benchmarks start it. Exits with 77 (skipped) when the
client has no https support: no CAFile setting in the program.
"""

import os
import pathlib
import subprocess
import sys
import tempfile

from tests.harness import runner
from tests.harness.certs import make_certificates
from tests.harness.desktop import Client, create_room, join_lobby, screenshot, transcript, two_chat
from tests.harness.nginx import Nginx, nginx_program
from tests.harness.server import QuilloServer


def client_speaks_https(program):
    # The setting that names a private authority comes with https itself.
    with open(program, "rb") as f:
        return b"CAFile" in f.read()


def main(args):
    if not client_speaks_https(args.client):
        print("skipped: this client has no https support (it reads no CAFile setting)")
        return runner.SKIPPED
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    name = f"https_{args.front}"

    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)  # nginx's workers read the certificate as another user
        cert, key = make_certificates(os.path.join(work, "tls"), "chat")["chat"]
        ca = os.path.join(work, "tls", "ca.pem")
        server = nginx = alice = bob = None
        try:
            if args.front == "own":
                server = QuilloServer(args.server, "--data", os.path.join(work, "data"),
                                      "--tls-cert", cert, "--tls-key", key)
                address = "https://" + server.address
            else:
                if not nginx_program():
                    runner.skip("nginx is not installed (scripts/install-deps.sh test installs it)")
                server = QuilloServer(args.server, "--data", os.path.join(work, "data"))
                listening = server.address
                os.makedirs(os.path.join(work, "www"))
                nginx = Nginx.serving(os.path.join(work, "nginx"), os.path.join(work, "www"), tls=(cert, key),
                                      server=f"""
        location / {{
            proxy_pass http://{listening};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}""")
                address = f"https://127.0.0.1:{nginx.port}"

            alice = Client(args.client, os.path.join(work, "alice"), {"CAFile": ca})
            bob = Client(args.client, os.path.join(work, "bob"), {"CAFile": ca})
            join_lobby(alice, address)
            join_lobby(bob, address)
            two_chat(alice, bob, lambda: transcript(address, "lobby", ca))
            reply = create_room(alice, "garden", screenshot_to=out / f"{name}.png")
            assert b"created" in reply, reply
            lines = transcript(address, "lobby", ca).splitlines()
            assert [line.split(b"> ", 1)[1] for line in lines] == [b"hello from alice", b"hi alice, bob here"], lines
        except AssertionError:
            screenshot(out / f"{name}_failure.png")
            raise
        finally:
            for client in (alice, bob):
                if client:
                    client.close()
            if nginx:
                nginx.stop()
            if server:
                server.stop()
    print(f"two clients chatted over https ({args.front} TLS); screenshot in", out / f"{name}.png")
    return 0


if __name__ == "__main__":
    try:
        runner.end_to_end(main, more=lambda parser: parser.add_argument(
            "--front", choices=("own", "nginx"), required=True))
    except (AssertionError, subprocess.CalledProcessError) as failure:
        print("FAILED:", failure, file=sys.stderr)
        sys.exit(1)
