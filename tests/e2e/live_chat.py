"""The real client window shows a line said through another server within a
second, and sends a static server nothing but its usual requests.

Run inside an X server of its own and with a throwaway cluster
(scripts/pgcluster.sh run). Two quillo-servers share the PostgreSQL database;
the client talks to the second one through README's "Running for a team"
nginx config, as written but listening on a loopback port. Lines are said
straight to the first server, and must reach the client's result file, which
its view is loaded from, far sooner than the next regular poll would bring
them. Then the client talks to an nginx that serves plain files: its access
log must hold exactly the room list, the polls and the say.
"""

import os
import pathlib
import re
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

from tests.harness import runner
from tests.harness.server import QuilloServer
from tests.harness.desktop import Client, join_lobby, say, screenshot, wait_for
from tests.harness.nginx import Nginx, nginx_program
from tests.harness.ports import free_port
from tests.deploy.readme_nginx import readme_config, rendered

SAYS = 5
# A line brought by the next regular poll comes up to 10 s late; one brought
# by a held request within milliseconds. This leaves a slow machine room.
LATEST = 3.0


def tcp_nginx(http, folder):
    """A private nginx running `http` (an http block's contents), listening on a
    loopback port instead of the config's own listen lines."""
    port = free_port()
    nginx = Nginx(folder, re.sub(r"listen unix:\S+;", f"listen 127.0.0.1:{port};", http), port=port)
    nginx.address = f"127.0.0.1:{port}"
    return nginx


def static_config(root, folder):
    return f"""
    log_format requests '$request|$http_prefer';
    server {{
        listen unix:{folder}/unused.sock;
        access_log {folder}/requests.log requests;
        root {root};
        default_type text/plain;
    }}
"""


def say_to(address, text):
    query = urllib.parse.quote_plus(f"<tester> {text}")
    with urllib.request.urlopen(f"http://{address}/talk.php?room=lobby&text={query}", timeout=30) as reply:
        assert reply.status == 200, reply.status


def live_through_nginx(client_program, server_program, work, out):
    database = os.environ["QUILLO_TEST_DATABASE"]
    password_file = os.environ["QUILLO_TEST_PGPASSWORD_FILE"]
    servers, nginx, client = [], None, None
    try:
        servers = [QuilloServer(server_program, "--database", database,
                                "--database-password-file", password_file) for _ in range(2)]
        first, second = (server.address for server in servers)
        folder = pathlib.Path(work) / "nginx"
        folder.mkdir()
        nginx = tcp_nginx(rendered(readme_config("Running for a team"), folder, [int(second.rsplit(":", 1)[1])]),
                         folder)
        client = Client(client_program, os.path.join(work, "client"))
        join_lobby(client, nginx.address)
        time.sleep(1.0)  # the held request goes out after the first poll

        delays = []
        for n in range(SAYS):
            line = f"live line {n}".encode()
            said = time.monotonic()
            say_to(first, f"live line {n}")
            wait_for(f"line {n} in the client's transcript", lambda: line in client.result("temp002.txt"),
                     timeout=15)
            delays.append(time.monotonic() - said)
            time.sleep(0.5)
        subprocess.run(["import", "-window", "root", str(out / "live_chat.png")])
        late = [d for d in delays if d > LATEST]
        assert not late, f"lines came {', '.join(f'{d:.2f} s' for d in delays)} after the say"
        return delays
    except AssertionError:
        screenshot(out / "live_chat_failure.png")
        raise
    finally:
        if client:
            client.close()
        if nginx:
            nginx.stop()
        for server in servers:
            server.stop()


def only_usual_requests(client_program, work, out):
    root = pathlib.Path(work) / "static"
    root.mkdir()
    (root / "rooms.txt").write_bytes(b"lobby\r\n")
    (root / "lobby.txt").write_bytes(b"<Guest1> hello\r\n")
    (root / "talk.php").write_bytes(b"OK")
    folder = pathlib.Path(work) / "static-nginx"
    folder.mkdir()
    nginx = tcp_nginx(static_config(root, folder), folder)
    client = None
    try:
        client = Client(client_program, os.path.join(work, "static-client"))
        join_lobby(client, nginx.address)
        wait_for("the say box", lambda: b"hello" in client.result("temp002.txt"))
        time.sleep(0.5)
        say(client, "hi")
        wait_for("the say", lambda: "/talk.php" in nginx.log("requests.log"))
        # Past the next regular poll, 10 s after the first.
        time.sleep(11)
    finally:
        if client:
            client.close()
        nginx.stop()
    requests = nginx.log("requests.log").splitlines()
    usual = re.compile(r"^GET /(rooms\.txt\?random=\d+|lobby\.txt\?random=\d+"
                       r"|talk\.php\?room=lobby&text=%3CGuest%\d\d[%0-9A-F]*%3E\+hi) HTTP/1\.1\|-$")
    unusual = [r for r in requests if not usual.match(r)]
    assert not unusual, f"requests beyond the usual ones: {unusual}"
    kinds = [r.split("?", 1)[0].removeprefix("GET /") for r in requests]
    expected = ["rooms.txt", "lobby.txt", "talk.php", "lobby.txt", "lobby.txt"]
    assert kinds[:5] == expected and all(k == "lobby.txt" for k in kinds[5:]) and len(kinds) <= 6, requests
    return requests


def main(args):
    if os.environ.get("QUILLO_TEST_PG_SKIP"):
        print("skipped:", os.environ["QUILLO_TEST_PG_SKIP"])
        return 77
    if not nginx_program():
        print("skipped: nginx is not installed (scripts/install-deps.sh test installs it)")
        return 77
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    work = tempfile.mkdtemp(prefix="quillo-live-")
    try:
        delays = live_through_nginx(args.client, args.server, work, out)
        requests = only_usual_requests(args.client, work, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"lines said through the other server reached the client behind nginx in "
          f"{', '.join(f'{d * 1000:.0f} ms' for d in delays)} (median {statistics.median(delays) * 1000:.0f} ms); "
          f"a static server got only {len(requests)} usual requests")
    return 0


if __name__ == "__main__":
    runner.end_to_end(main)
