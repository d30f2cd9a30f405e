"""Both Debian packages on a real Debian 12 with systemd.

Installs the packages of this build with dpkg into a Debian root made by
debootstrap (cached, see testroot.py), boots it with systemd-nspawn, and
checks what only a running systemd shows: the enabled unit starts at boot and
answers; it runs as its own user with no new privileges, a seccomp filter and
no capabilities (read from /proc/PID/status); Restart=on-failure brings it
back after SIGKILL; systemctl stop ends it cleanly; requests reach the
journal with the pass masked; with a drop-in it keeps its rooms in the
container's PostgreSQL through the Unix socket, under the same hardening;
and, where the server has TLS, it serves TLS from files passed with
LoadCredential=.

Needs root (mount, systemd-nspawn) and systemd-nspawn and debootstrap;
exits 77 (skipped) with the reason otherwise. Its files live in a folder of
its own, removed at the end; only the cached root stays.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

from tests.harness import runner
from tests.package import testroot
from tests.package.container import Container, Overlay, offline
from tests.package.debs import build_packages

SKIPPED = runner.SKIPPED
UNIT = "quillo-server"
ADDRESS = "127.0.0.1:8040"  # the unit's own, in the container's network
WAIT = 30.0
DROP_INS = "/etc/systemd/system/quillo-server.service.d"
FETCH = """
import sys, ssl, urllib.request, urllib.error
context = ssl.create_default_context(cafile=sys.argv[2]) if len(sys.argv) > 2 else None
try:
    with urllib.request.urlopen(sys.argv[1], timeout=10, context=context) as reply:
        sys.stdout.buffer.write(b"%d\\n" % reply.status + reply.read())
except urllib.error.HTTPError as error:
    sys.stdout.buffer.write(b"%d\\n" % error.code + error.read())
"""


def log(*words):
    print(*words, flush=True)


def wait_for(what, condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


class Service:
    """The unit in the booted container."""

    def __init__(self, container):
        self.container = container

    def show(self, *properties):
        text = self.container.run("systemctl", "show", UNIT, *(f"--property={p}" for p in properties)).stdout
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def main_pid(self):
        return int(self.show("MainPID")["MainPID"])

    def fetch(self, path, scheme="http", address=ADDRESS, cafile=None):
        """(status, body) of a GET from inside the container's network; None
        when nothing answers."""
        result = self.container.host_run(sys.executable, "-c", FETCH, f"{scheme}://{address}{path}",
                                          *([str(cafile)] if cafile else []), check=False)
        if result.returncode != 0:
            return None
        status, _, body = result.stdout.partition("\n")
        return int(status), body

    def answering(self, **kwargs):
        reply = self.fetch("/rooms.txt?random=1", **kwargs)
        return reply if reply and reply[0] == 200 and "lobby" in reply[1] else None

    def journal(self):
        return self.container.run("journalctl", "--unit", UNIT, "--output=cat", "--no-pager").stdout

    def process_status(self, pid):
        text = self.container.run("cat", f"/proc/{pid}/status").stdout
        return dict(re.split(r":\s*", line, maxsplit=1) for line in text.splitlines() if ":" in line)

    def restart_with(self, name, text):
        self.container.write(f"{DROP_INS}/{name}.conf", text)
        self.container.run("systemctl", "daemon-reload")
        self.container.run("systemctl", "restart", UNIT)


def install(root, debs):
    output = offline(root, "dpkg", "-i", *(f"/mnt/debs/{deb.name}" for deb in debs),
                     binds=[f"{debs[0].parent}:/mnt/debs"]).stdout
    assert "created a room-creation pass" in output, output
    # Every library of both programs is found on a plain Debian 12.
    for program in ("/usr/bin/quillo", "/usr/bin/quillo-server"):
        libraries = offline(root, "ldd", program).stdout
        assert "not found" not in libraries, f"{program}:\n{libraries}"


def check_boot(service, findings):
    state = service.show("ActiveState", "UnitFileState", "User")
    assert state["UnitFileState"] == "enabled", state
    wait_for("the unit to answer after boot", service.answering)
    findings["started at boot"] = f"{state['ActiveState']}, {state['UnitFileState']}"


def check_hardening(service, findings):
    pid = service.main_pid()
    status = service.process_status(pid)
    passwd = service.container.run("getent", "passwd", "quillo-server").stdout.split(":")
    uid = passwd[2]
    assert status["Uid"].split() == [uid] * 4, f"Uid {status['Uid']}, the user's {uid}"
    assert status["Gid"].split()[0] == passwd[3], status["Gid"]
    wanted = {"NoNewPrivs": "1", "Seccomp": "2", "CapEff": "0" * 16, "CapPrm": "0" * 16,
              "CapBnd": "0" * 16, "CapAmb": "0" * 16, "CapInh": "0" * 16}
    seen = {key: status[key] for key in wanted}
    assert seen == wanted, f"read from /proc/{pid}/status: {seen}, wanted {wanted}"
    findings["user"] = f"quillo-server (uid {uid}), from /proc/{pid}/status"
    findings["/proc/PID/status"] = ", ".join(f"{k} {v}" for k, v in seen.items())
    findings["Seccomp_filters"] = status.get("Seccomp_filters", "?")


def check_restart_after_kill(service, findings):
    old = service.main_pid()
    service.container.run("sh", "-c", f"kill -KILL {old}")  # the shell's own kill: no procps here
    new = wait_for("a new main process", lambda: (pid := service.main_pid()) not in (0, old) and pid)
    wait_for("the restarted unit to answer", service.answering)
    restarts = service.show("NRestarts")["NRestarts"]
    assert int(restarts) >= 1, restarts
    findings["after SIGKILL"] = f"process {old} killed, {new} took over (NRestarts={restarts})"


def check_journal(service, password, findings):
    assert service.fetch(f"/newroom.php?pass={password}&name=journalroom")[0] == 200
    assert service.fetch("/newroom.php?pass=not-the-pass&name=other")[0] == 403
    journal = service.journal()
    assert "/rooms.txt" in journal and "/newroom.php" in journal, journal
    assert password not in journal and "not-the-pass" not in journal, \
        f"the journal shows a pass:\n{journal}"
    request = next(line for line in journal.splitlines() if "/newroom.php" in line)
    findings["journal"] = request.strip()


def check_stop(service, findings):
    service.container.run("systemctl", "stop", UNIT)
    state = service.show("ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
    assert state["ActiveState"] == "inactive" and state["Result"] == "success", state
    assert state["ExecMainStatus"] == "0", state
    assert service.fetch("/rooms.txt?random=2") is None, "something still answers after the stop"
    findings["systemctl stop"] = ", ".join(f"{k}={v}" for k, v in state.items())


def check_postgresql(service, findings):
    container = service.container
    # debootstrap installs PostgreSQL without a running system, so it may
    # have made no cluster.
    clusters = container.run("pg_lsclusters", "--no-header").stdout.split()
    if clusters:
        version = clusters[0]
    else:
        version = container.run("ls", "/usr/lib/postgresql").stdout.split()[0]
        container.run("pg_createcluster", version, "main")
    container.run("systemctl", "start", f"postgresql@{version}-main")
    wait_for("PostgreSQL's socket",
             lambda: container.run("test", "-S", "/run/postgresql/.s.PGSQL.5432", check=False).returncode == 0)
    # Debian's PostgreSQL lets a local user in as the database user of the
    # same name (peer authentication): no password to keep.
    postgres = ("runuser", "-u", "postgres", "--")
    container.run(*postgres, "createuser", "quillo-server")
    container.run(*postgres, "createdb", "--owner=quillo-server", "quillo")
    url = "postgresql:///quillo?host=/run/postgresql"
    service.restart_with("postgresql", f"""[Unit]
Wants=postgresql.service
After=postgresql.service
[Service]
Environment=QUILLO_OPTIONS=--database={url}
""")
    wait_for("the unit on PostgreSQL to answer", service.answering)
    said = "<packager> kept in PostgreSQL"
    assert service.fetch("/talk.php?room=lobby&text=%3Cpackager%3E+kept+in+PostgreSQL")[0] == 200
    rows = container.run(*postgres, "psql", "-d", "quillo", "-tAc",
                         "SELECT count(*) FROM pg_stat_activity WHERE usename = 'quillo-server' "
                         "AND client_addr IS NULL").stdout.strip()
    assert int(rows) >= 1, f"no connection of the service through the Unix socket ({rows})"
    exported = container.run("runuser", "-u", "quillo-server", "--", "quillo-server",
                             "--database", url, "--export", "lobby").stdout
    assert said in exported, exported
    status = service.process_status(service.main_pid())
    assert status["NoNewPrivs"] == "1" and status["Seccomp"] == "2" and status["CapEff"] == "0" * 16, status

    # The hardening is in force: without AF_UNIX the socket is out of reach.
    container.write(f"{DROP_INS}/inet-only.conf",
                    "[Service]\nRestrictAddressFamilies=\nRestrictAddressFamilies=AF_INET AF_INET6\n")
    container.run("systemctl", "daemon-reload")
    container.run("systemctl", "restart", UNIT, check=False)
    wait_for("the unit without AF_UNIX to fail",
             lambda: service.show("ExecMainStatus")["ExecMainStatus"] == "4")
    refused = next((line for line in service.journal().splitlines()
                    if "cannot connect to the database" in line), "")
    findings["PostgreSQL"] = (f"the said line stored through /run/postgresql ({rows} Unix-socket "
                              f"connection(s)), same hardening; without AF_UNIX: exit 4, {refused.strip()!r}")
    container.run("rm", f"{DROP_INS}/postgresql.conf", f"{DROP_INS}/inet-only.conf")
    container.run("systemctl", "daemon-reload")
    container.run("systemctl", "reset-failed", UNIT)
    container.run("systemctl", "restart", UNIT)
    wait_for("the unit back on its data folder", service.answering)


def check_tls(service, folder, findings):
    help_text = service.container.run("quillo-server", "--help").stdout
    if "--tls-cert" not in help_text:
        log("skipped check: TLS from LoadCredential= (this quillo-server has no --tls-cert)")
        findings["TLS"] = "not checked: the server has no TLS options yet"
        return
    key, cert = folder / "tls.key", folder / "tls.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    # As the manual page says: the key readable by root only, handed over
    # by systemd.
    service.container.write("/etc/ssl/certs/chat.example.org.pem", cert.read_text(), mode=0o644)
    service.container.write("/etc/ssl/private/chat.example.org.key", key.read_text(), mode=0o600)
    service.restart_with("tls", """[Service]
LoadCredential=tls-cert:/etc/ssl/certs/chat.example.org.pem
LoadCredential=tls-key:/etc/ssl/private/chat.example.org.key
Environment="QUILLO_OPTIONS=--tls-cert %d/tls-cert --tls-key %d/tls-key"
""")
    wait_for("the unit to answer over TLS", lambda: service.answering(scheme="https", cafile=cert))
    assert service.fetch("/rooms.txt?random=4") is None, "plain HTTP still answers"
    findings["TLS"] = "https with the certificate and key from LoadCredential= (the key root's only)"
    service.container.run("rm", f"{DROP_INS}/tls.conf")
    service.container.run("systemctl", "daemon-reload")
    service.container.run("systemctl", "restart", UNIT)
    wait_for("the unit back on plain HTTP", service.answering)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the configured and built CMake folder")
    args = parser.parse_args()
    if os.geteuid() != 0:
        log("skipped: booting the packages under systemd-nspawn needs root")
        return SKIPPED
    for program in ("systemd-nspawn", "debootstrap", "nsenter"):
        if not shutil.which(program):
            log(f"skipped: {program} is not installed (scripts/install-deps.sh test installs it)")
            return SKIPPED

    lower = testroot.cached_root(log)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quillo-systemd-", dir="/var/tmp"))
    overlay = container = None
    findings = {}
    try:
        debs = folder / "debs"
        packages = build_packages(args.build, debs)
        overlay = Overlay(lower, folder)
        install(overlay.root, packages)
        password = (overlay.root / "etc/quillo-server/pass").read_text().strip()

        container = Container(overlay.root, folder / "console.log")
        findings["system"] = container.state
        service = Service(container)
        check_boot(service, findings)
        check_hardening(service, findings)
        check_restart_after_kill(service, findings)
        check_journal(service, password, findings)
        check_postgresql(service, findings)
        check_tls(service, folder, findings)
        check_stop(service, findings)
        log(json.dumps(findings, indent=1))
        return 0
    except AssertionError:
        if container and container.leader:
            log("the unit's journal:\n" + container.run("journalctl", "-u", UNIT, "--no-pager",
                                                        check=False).stdout[-6000:])
        raise
    finally:
        if container:
            container.stop()
        if overlay and not overlay.remove():
            log(f"left {folder}: its overlay is still mounted")
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    runner.run(main)
