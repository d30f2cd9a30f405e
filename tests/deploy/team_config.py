"""README's "Running for a team" nginx config in front of one quillo-server:
room creation works through it, floods get 429, and no log holds the
room-creation pass, neither the access log nor the error log, also when the
server is down or the request is refused.
"""

import argparse
import pathlib
import secrets
import shutil
import tempfile
import time
import urllib.parse

from tests.harness import runner
from tests.harness.nginx import nginx_program
from tests.harness.server import QuilloServer
from tests.deploy.readme_nginx import check_no_pass_logged, readme_config, readme_nginx


def newroom(nginx, password, name):
    query = urllib.parse.urlencode({"pass": password, "name": name})
    return nginx.get(f"/newroom.php?{query}")[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    if not nginx_program():
        print("skipped: nginx is not installed (scripts/install-deps.sh test installs it)")
        return runner.SKIPPED

    folder = pathlib.Path(tempfile.mkdtemp(prefix="quillo-team-"))
    server = nginx = None
    try:
        secret = "team-" + secrets.token_hex(8)
        (folder / "pass").write_text(secret + "\n")
        server = QuilloServer(args.server, "--data", folder / "data", "--pass-file", folder / "pass",
                              log=folder / "server.log")
        nginx = readme_nginx(readme_config("Running for a team"), folder, [server.port])

        assert nginx.get("/rooms.txt?random=1")[2].startswith(b"lobby"), "no room list through nginx"
        assert newroom(nginx, secret, "garden") == 200
        assert newroom(nginx, "not-" + secret, "yard") == 403
        said = "<tester> a line only the path of which is logged"
        status, _, _ = nginx.get("/talk.php?" + urllib.parse.urlencode({"room": "garden", "text": said}))
        assert status == 200, status

        # Says of 4,000 characters in four scripts pass nginx whole (a request
        # line of up to 48 KB); one character more is the server's 414, whose
        # text names the limit. Non-Latin says once had their connection reset.
        for character in ("a", "\u0436", "\u6f22", "\U0001F600"):
            line = "<tester> " + character * 4000
            status, _, body = nginx.get("/talk.php?" + urllib.parse.urlencode({"room": "garden", "text": line}))
            assert status == 200, (status, body[:200])
            status, _, body = nginx.get("/talk.php?" + urllib.parse.urlencode(
                {"room": "garden", "text": line + character}))
            assert status == 414 and b"4000 characters" in body, (status, body[:200])
            transcript = nginx.get("/garden.txt?random=2")[2].decode("utf-8")
            assert transcript.endswith(line + "\r\n"), f"a say of 4,000 {character!r} was not stored whole"
            time.sleep(1.1)  # within the config's limit_req on says

        # A plain request to the redirecting listener, where there is one,
        # is logged too.
        if (folder / "nginx-2.sock").exists():
            query = urllib.parse.urlencode({"pass": secret, "name": "plain"})
            status, headers, _ = nginx.get(f"/newroom.php?{query}", socket_name="nginx-2.sock")
            assert status == 301 and headers["Location"].startswith("https://"), (status, headers)

        # Room creations that nginx itself fails: the server gone (502), and
        # past the rate limit (429). nginx reports both in its error log,
        # quoting the request line.
        server.stop()
        statuses = [newroom(nginx, secret, f"room{n}") for n in range(4)]
        assert 502 in statuses and 429 in statuses, statuses
        status, _, _ = nginx.get("/talk.php?" + urllib.parse.urlencode({"room": "garden", "text": said}))
        assert status == 502, status
        assert "connect() failed" in nginx.log("quillo-error.log"), "the error log is not written"

        check_no_pass_logged(nginx, secret, ("the server's log", server.log_text()))
        assert "text=" not in nginx.log("quillo-access.log"), "the access log shows said lines"
        print("README's team config: rooms created, floods refused, no pass in",
              ", ".join(sorted(p.name for p in folder.glob("*.log"))))
        return 0
    finally:
        if nginx:
            nginx.stop()
        if server:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    runner.run(main)
