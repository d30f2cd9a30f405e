"""Two client processes chat over https, through nginx's TLS front.

Run inside an X server of its own (with_xvfb.py). A throwaway certificate
authority is made at test time (tests/support/testpki.sh); nginx, started
privately on a port of the system's choosing, ends TLS with a certificate it
signed and passes the requests on to quillo-server on loopback. Each client
has the authority in its CAFile setting and is given the address
"https://127.0.0.1:PORT". The session is chat_session.py's: Connect, Join, say
a line each, create a room, every step over https.
"""

import argparse
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from chat_session import TIMEOUT, Client, join_lobby, say, start_server, transcript, wait_for, xdotool, CREATE_NEW

HERE = pathlib.Path(__file__).resolve().parent


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def start_tls_front(work, backend):
    """nginx ending TLS on a free port in front of `backend`; returns it and its port."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    for _ in range(3):  # the port picked may be taken before nginx binds it
        port = free_port()
        config = work / "nginx.conf"
        config.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {work}; proxy_temp_path {work}; fastcgi_temp_path {work};
  uwsgi_temp_path {work}; scgi_temp_path {work};
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {work}/pki/good.pem;
    ssl_certificate_key {work}/pki/good.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {{ proxy_pass http://{backend}; }}
  }}
}}
""")
        front = subprocess.Popen([nginx, "-p", str(work), "-e", f"{work}/nginx-error.log", "-c", str(config)])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and front.poll() is None:
            if accepts(port):
                return front, port
            time.sleep(0.1)
        front.kill()
        front.wait()
    raise AssertionError("nginx did not start: " + (work / "nginx-error.log").read_text(errors="replace"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        subprocess.run(["bash", str(HERE.parent / "support" / "testpki.sh"), str(work / "pki")],
                       check=True, capture_output=True)
        # The clients' settings: the private authority as their CAFile.
        settings = work / "config" / "Vorlane"
        settings.mkdir(parents=True)
        (settings / "Quillo.conf").write_text(f"[General]\nCAFile={work}/pki/ca.pem\n")
        os.environ["XDG_CONFIG_HOME"] = str(work / "config")

        server, backend = start_server(args.server, "--data", str(work / "data"))
        front = alice = bob = None
        try:
            front, port = start_tls_front(work, backend)
            address = f"https://127.0.0.1:{port}"
            alice = Client(args.client, work / "alice")
            bob = Client(args.client, work / "bob")
            join_lobby(alice, address)
            join_lobby(bob, address)

            say(alice, "hello over tls")
            wait_for("alice's line on the server",
                     lambda: b"> hello over tls" in transcript(backend, "lobby"))
            say(bob, "bob over tls too")
            wait_for("bob's own poll after his say",
                     lambda: b"> hello over tls" in bob.result("temp002.txt")
                     and b"> bob over tls too" in bob.result("temp002.txt"))
            wait_for("bob's line in alice's transcript",
                     lambda: b"> bob over tls too" in alice.result("temp002.txt"), timeout=TIMEOUT + 10)

            alice.click(CREATE_NEW)
            dialog = wait_for("the new room dialog", lambda: alice.other_window("Create New Room"))
            xdotool("windowfocus", "--sync", dialog)
            xdotool("type", "--delay", 20, "garden")
            xdotool("key", "Return")
            wait_for("the refreshed room list", lambda: b"garden" in alice.result("temp007.txt"))
            reply_box = wait_for("the server's reply box", lambda: alice.other_window("Quillo"))
            time.sleep(0.5)
            subprocess.run(["import", "-window", "root", str(out / "https_session.png")], check=True)
            xdotool("windowfocus", "--sync", reply_box)
            xdotool("key", "Return")
        except AssertionError:
            subprocess.run(["import", "-window", "root", str(out / "https_session_failure.png")])
            raise
        finally:
            for client in (alice, bob):
                if client:
                    client.close()
            if front:
                front.terminate()
                front.wait(timeout=10)
            server.terminate()
            server.wait(timeout=10)
    print("end-to-end chat over https passed; screenshot in", out / "https_session.png")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as failure:
        print("FAILED:", failure, file=sys.stderr)
        sys.exit(1)
