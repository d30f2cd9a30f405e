"""Requests that wait for new lines, through README's "Running for a team"
nginx config as written: a say wakes a waiting request through nginx, and an
unchanged room gets its 304 once the wait ends, with the headers intact.
"""

import argparse
import concurrent.futures
import pathlib
import shutil
import tempfile
import time

from tests.harness import runner
from tests.harness.nginx import nginx_program
from tests.harness.server import QuilloServer
from tests.deploy.readme_nginx import readme_config, readme_nginx


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    if not nginx_program():
        print("skipped: nginx is not installed (scripts/install-deps.sh test installs it)")
        return runner.SKIPPED

    folder = pathlib.Path(tempfile.mkdtemp(prefix="quillo-held-"))
    server = nginx = None
    try:
        server = QuilloServer(args.server, "--data", folder / "data", log=folder / "server.log")
        nginx = readme_nginx(readme_config("Running for a team"), folder, [server.port])
        status, headers, _ = nginx.get("/lobby.txt?random=1")
        assert status == 200 and headers.get("Quillo-Hold") == "50", (status, headers)
        tag = headers["ETag"]

        with concurrent.futures.ThreadPoolExecutor() as pool:
            waiting = pool.submit(nginx.get, "/lobby.txt?random=2",
                                  {"If-None-Match": tag, "Prefer": "wait=30"}, 60.0)
            time.sleep(1.0)
            assert not waiting.done(), "answered before anything was said"
            said = time.monotonic()
            assert nginx.get("/talk.php?room=lobby&text=through+nginx")[0] == 200
            status, headers, body = waiting.result(timeout=20)
            woken = time.monotonic() - said
            assert status == 200 and body == b"through nginx\r\n", (status, body)
            assert headers.get("Preference-Applied") == "wait=30", headers

            tag = headers["ETag"]
            started = time.monotonic()
            status, headers, _ = nginx.get("/lobby.txt?random=3", {"If-None-Match": tag, "Prefer": "wait=2"}, 60.0)
            waited = time.monotonic() - started
            assert status == 304 and headers.get("Preference-Applied") == "wait=2", (status, headers)
            assert waited >= 1.9, waited
        print(f"through README's nginx config: a waiting request woken {woken * 1000:.1f} ms after the say "
              f"was sent; an unchanged room's 304 after {waited:.2f} s of a 2 s wait")
        return 0
    finally:
        if nginx:
            nginx.stop()
        if server:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    runner.run(main)
