"""README's nginx configs, run as written on loopback.

A config is taken from the first ```nginx block under a README heading and
changed only where this machine must differ: nginx listens on Unix sockets
in the test's folder instead of ports 80 and 443 (no TLS, no fixed port), the
upstream servers are the ones the test started on ports the system picked,
and the logs go into the test's folder. Everything else, the locations,
retries and log formats, runs as a reader would copy it.
"""

import pathlib
import re

from tests.harness import ROOT
from tests.harness.nginx import Nginx

README = ROOT / "README.md"


def readme_config(heading):
    """The first nginx block after the README heading `heading`."""
    text = README.read_text()
    start = text.index(f"\n## {heading}\n")
    block = re.search(r"```nginx\n(.*?)```", text[start:], re.S)
    assert block, f"no nginx config under README's \"{heading}\""
    return block.group(1)


def rendered(config, folder, upstream_ports):
    """The config as the http block of a private nginx in `folder`."""
    folder = pathlib.Path(folder)
    lines = []
    servers = 0
    listened = False
    for line in config.splitlines():
        if re.match(r"server\s*\{", line):
            servers += 1
            listened = False
        if re.match(r"\s*listen\s", line):
            # One socket per server block: the first is the chat, any
            # further one (a plain-http redirect) gets nginx-2.sock, ...
            if not listened:
                name = "nginx.sock" if servers == 1 else f"nginx-{servers}.sock"
                lines.append(f"    listen unix:{folder}/{name};")
                listened = True
            continue
        if re.match(r"\s*ssl_certificate", line):
            continue
        lines.append(line)
    text = "\n".join(lines).replace("/var/log/nginx/", f"{folder}/")
    addresses = iter(upstream_ports)

    def upstream(match):
        return f"{match.group(1)}127.0.0.1:{next(addresses)}"
    text, count = re.subn(r"(\n\s*server\s+)127\.0\.0\.1:\d+", upstream, text)
    assert count == len(upstream_ports), f"the config names {count} servers, the test runs {len(upstream_ports)}"
    return text


def readme_nginx(config, folder, upstream_ports):
    """A private nginx running `config` (a README block) from `folder`, on
    the Unix socket folder/nginx.sock, in front of the given servers."""
    return Nginx(folder, rendered(config, folder, upstream_ports), socket_name="nginx.sock")


def check_no_pass_logged(nginx, secret, *extra_logs):
    """No log in nginx's folder (or among `extra_logs`) holds the pass; the
    access log still shows the room creations."""
    access = nginx.log("quillo-access.log")
    assert "/newroom.php" in access, f"room creations are not logged at all:\n{access}"
    for log in nginx.folder.glob("*.log"):
        text = log.read_text(errors="replace")
        assert secret not in text, f"{log.name} shows the pass:\n{text}"
    for name, text in extra_logs:
        assert secret not in text, f"{name} shows the pass:\n{text}"
