"""README's "Several servers" nginx config with two quillo-servers on one
PostgreSQL database: several sayers say steadily through nginx while one
server is killed with SIGKILL.

Counts every say not answered 200 and every line stored twice, and fails
when a line answered 200 is missing, when any line is stored twice, or when
more says fail than were in flight at the kill (one per sayer). Also: a
transcript tag from one server revalidates (304) on the other, and no log
holds the room-creation pass.

Run under scripts/pgcluster.sh run, which provides the database.
"""

import argparse
import collections
import os
import pathlib
import secrets
import shutil
import tempfile
import threading
import time
import urllib.parse

from tests.harness import runner
from tests.harness.nginx import nginx_program
from tests.harness.server import QuilloServer
from tests.deploy.readme_nginx import check_no_pass_logged, readme_config, readme_nginx

SAYERS = 4
PAUSE = 0.05            # between one sayer's says
BEFORE_KILL = 3.0
AFTER_KILL = 16.0       # three fail_timeout windows of README's config
ROOM = "lobby"


class Sayer(threading.Thread):
    def __init__(self, nginx, number, stop):
        super().__init__()
        self.nginx, self.number, self.stop = nginx, number, stop
        self.says = []  # (text, status, time answered)

    def run(self):
        count = 0
        while not self.stop.is_set():
            count += 1
            text = f"<sayer{self.number}> line {count}"
            query = urllib.parse.urlencode({"room": ROOM, "text": text})
            try:
                status = self.nginx.get(f"/talk.php?{query}")[0]
            except OSError as error:
                status = f"{type(error).__name__}"
            self.says.append((text, status, time.monotonic()))
            time.sleep(PAUSE)


def check_shared_tags(first, second):
    """A tag from one server revalidates on the other."""
    _, headers, _ = first.get(f"/{ROOM}.txt?random=1", {"Accept-Encoding": "gzip"})
    tag = headers.get("ETag")
    assert tag, f"no ETag from the first server: {headers}"
    status, _, _ = second.get(f"/{ROOM}.txt?random=2",
                              {"Accept-Encoding": "gzip", "If-None-Match": tag})
    if status == 304:
        print(f"the other server revalidated the first server's tag {tag}: 304")
        return
    raise AssertionError(f"the other server answered {status}, not 304, to the first server's tag {tag}")


def longest_gap(says, since):
    """The longest time after `since` in which no say was answered 200."""
    answered = sorted(t for _, status, t in says if status == 200 and t >= since)
    points = [since, *answered]
    return max(b - a for a, b in zip(points, points[1:])) if len(points) > 1 else float("inf")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    if os.environ.get("QUILLO_TEST_PG_SKIP"):
        print("skipped:", os.environ["QUILLO_TEST_PG_SKIP"])
        return runner.SKIPPED
    if not nginx_program():
        print("skipped: nginx is not installed (scripts/install-deps.sh test installs it)")
        return runner.SKIPPED
    database = os.environ["QUILLO_TEST_DATABASE"]
    password_file = os.environ["QUILLO_TEST_PGPASSWORD_FILE"]

    folder = pathlib.Path(tempfile.mkdtemp(prefix="quillo-failover-"))
    servers, nginx = [], None
    try:
        secret = "several-" + secrets.token_hex(8)
        (folder / "pass").write_text(secret + "\n")
        for name in ("first", "second"):
            servers.append(QuilloServer(args.server, "--database", database,
                                        "--database-password-file", password_file,
                                        "--pass-file", folder / "pass", log=folder / f"{name}.log"))
        first, second = servers
        nginx = readme_nginx(readme_config("Several servers"), folder, [s.port for s in servers])
        assert nginx.get("/newroom.php?" + urllib.parse.urlencode(
            {"pass": secret, "name": "before"}))[0] == 200
        first.get(f"/talk.php?room={ROOM}&text=%3Ctester%3E+tagged")
        deadline = time.monotonic() + 10
        while b"<tester> tagged" not in second.get(f"/{ROOM}.txt?random=0")[2]:
            assert time.monotonic() < deadline, "the other server never showed the line"
            time.sleep(0.05)
        check_shared_tags(first, second)

        stop = threading.Event()
        sayers = [Sayer(nginx, n, stop) for n in range(SAYERS)]
        for sayer in sayers:
            sayer.start()
        time.sleep(BEFORE_KILL)
        killed_at = time.monotonic()
        first.kill()
        # A room creation while a server is dead: its failed attempt would
        # quote the pass in the error log.
        creations = [nginx.get("/newroom.php?" + urllib.parse.urlencode(
            {"pass": secret, "name": f"after{n}"}))[0] for n in range(4)]
        time.sleep(AFTER_KILL)
        stop.set()
        for sayer in sayers:
            sayer.join()
        assert all(status == 200 for status in creations), creations

        says = [say for sayer in sayers for say in sayer.says]
        _, _, body = second.get(f"/{ROOM}.txt?random=3")
        stored = collections.Counter(line.split("] ", 1)[-1] for line in body.decode().splitlines())
        answered = [text for text, status, _ in says if status == 200]
        failed = [(text, status, t) for text, status, t in says if status != 200]
        doubled = [text for text, _, _ in says if stored[text] > 1]
        missing = [text for text in answered if stored[text] == 0]
        failed_but_stored = [text for text, _, _ in failed if stored[text] == 1]
        gap = longest_gap(says, killed_at)

        print(f"says sent {len(says)}, answered 200: {len(answered)}, not answered 200: {len(failed)} "
              f"({', '.join(f'{status} {t - killed_at:+.2f} s from the kill' for _, status, t in failed) or 'none'}), "
              f"of which stored nonetheless: {len(failed_but_stored)}; stored twice: {len(doubled)}; "
              f"answered 200 but missing: {len(missing)}")
        print(f"longest time after the kill without an answered say: {gap * 1000:.0f} ms "
              f"(one sayer pauses {PAUSE * 1000:.0f} ms between says)")
        # No pinning: nginx spread the sayers, who share one address, over
        # both servers, so the kill hit a server in use.
        served = [s.log_text().count("%3Csayer") for s in servers]
        print(f"says served by the killed server: {served[0]}, by the other: {served[1]}")
        assert all(served), f"one server got no says: {served}"
        assert not missing, f"lines answered 200 but not stored: {missing[:5]}"
        assert not doubled, f"lines stored twice: {doubled[:5]}"
        assert len(failed) <= SAYERS, f"{len(failed)} says failed, more than were in flight at the kill"
        assert all(abs(t - killed_at) < 2.0 for _, _, t in failed), \
            f"a say failed long after the kill: {failed}"

        check_no_pass_logged(nginx, secret, *((f"the {name} server's log", s.log_text())
                                              for name, s in zip(("first", "second"), servers)))
        return 0
    finally:
        if nginx:
            nginx.stop()
        for server in servers:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    runner.run(main)
