"""The Debian packages, built from this build and installed into a scratch root.

Builds quillo and quillo-server with cpack, checks their control fields and
contents, and installs them with dpkg into an empty root; the maintainer
scripts run outside a chroot with DPKG_ROOT naming that root, as dpkg does for
such installs. This root has no systemd (systemd_test.py boots one that has),
so the installed server is started as its unit says: as the unit's user, with
the unit's arguments, only on a free port instead of 8040. The installed
client, run as an ordinary user in an X
server (Xvfb), chats with it and creates a room with the pass that the
installation generated. An upgrade to a newer version keeps the pass and the
chat; a purge removes them.

Needs root (dpkg, other users); exits 77 (skipped) otherwise. Its files live
in a folder of its own under /var/tmp, removed at the end.
"""

import argparse
import glob
import grp
import os
import pathlib
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import urllib.error
import urllib.request

from tests.harness import runner
from tests.harness.desktop import CREATE_NEW, TIMEOUT, Client, join_lobby, say, wait_for, xdotool
from tests.package.debs import build_packages

SKIPPED = runner.SKIPPED
UNIT = "usr/lib/systemd/system/quillo-server.service"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
CLIENT_FILES = {
    "usr/bin/quillo",
    "usr/lib/quillo/libquillo_transfer.so",
    "usr/share/applications/quillo.desktop",
    "usr/share/metainfo/com.example.quillo.metainfo.xml",
    "usr/share/icons/hicolor/scalable/apps/quillo.svg",
    "usr/share/man/man1/quillo.1.gz",
    "usr/share/doc/quillo/copyright",
    "usr/share/doc/quillo/changelog.Debian.gz",
    "usr/share/lintian/overrides/quillo",
} | {f"usr/share/icons/hicolor/{s}x{s}/apps/quillo.png" for s in ICON_SIZES}
SERVER_FILES = {
    "usr/bin/quillo-server",
    UNIT,
    "usr/share/man/man1/quillo-server.1.gz",
    "usr/share/doc/quillo-server/copyright",
    "usr/share/doc/quillo-server/changelog.Debian.gz",
    "usr/share/lintian/overrides/quillo-server",
}
PASS_CREATED = "created a room-creation pass"


def run(*command, **kwargs):
    """Runs a command; a failure shows its output."""
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{shlex.join(map(str, command))} exited {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout + result.stderr


def control(deb):
    fields, name = {}, None
    for line in run("dpkg-deb", "-f", deb).splitlines():
        if line.startswith(" ") and name:
            fields[name] += "\n" + line
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def contents(deb):
    """{path: (mode, owner)} of the files and links in a package."""
    entries = {}
    for line in run("dpkg-deb", "-c", deb).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        path = path.split(" -> ")[0].removeprefix("./").rstrip("/")
        if path:
            entries[path] = (mode, owner)
    return entries


def check_dependencies_satisfied(fields):
    """Every dependency is met by this Debian machine's installed packages."""
    for item in fields["Depends"].split(","):
        match = re.fullmatch(r"\s*([a-z0-9.+-]+)(?:\s*\((\S+)\s+(\S+)\))?\s*", item)
        assert match, f"unexpected dependency {item!r} of {fields['Package']}"
        name, relation, version = match.groups()
        installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name],
                                   capture_output=True, text=True).stdout
        assert installed, f"{fields['Package']} depends on {name}, which this machine lacks"
        if relation:
            run("dpkg", "--compare-versions", installed, relation, version)


def check_packages(client_deb, server_deb, version):
    architecture = run("dpkg", "--print-architecture").strip()
    client, server = control(client_deb), control(server_deb)
    for fields, name in ((client, "quillo"), (server, "quillo-server")):
        assert fields["Package"] == name, fields
        assert fields["Version"] == f"{version}-1", fields
        assert fields["Architecture"] == architecture, fields
        assert fields["Section"] == "net" and fields["Priority"] == "optional", fields
        assert re.fullmatch(r".+ <.+@.+>", fields["Maintainer"]), fields
        assert "\n" in fields["Description"], f"{name} has no long description"
        check_dependencies_satisfied(fields)
    # From the shared-library scan, plus what it cannot see.
    client_depends, server_depends = client["Depends"], server["Depends"]
    for library in ("libqt6widgets6", "libcurl4", "libc6", "qt6-qpa-plugins", "ca-certificates"):
        assert library in client_depends, client_depends
    for library in ("libmicrohttpd12", "libsqlite3-0", "zlib1g", "libc6", "passwd"):
        assert library in server_depends, server_depends
    assert "qt6" not in server_depends and "microhttpd" not in client_depends

    for deb, expected in ((client_deb, CLIENT_FILES), (server_deb, SERVER_FILES)):
        entries = contents(deb)
        files = {path for path, (mode, _) in entries.items() if not mode.startswith("d")}
        assert files == expected, (f"{os.path.basename(deb)}: missing {sorted(expected - files)}, "
                                   f"unexpected {sorted(files - expected)}")
        for path, (mode, owner) in entries.items():
            assert owner == "root/root", f"{path} belongs to {owner}"
            wanted = "-rwxr-xr-x" if path.startswith("usr/bin/") else \
                "drwxr-xr-x" if mode.startswith("d") else "-rw-r--r--"
            assert mode == wanted, f"{path} has mode {mode}"


def validate_installed_files(root):
    run("desktop-file-validate", root / "usr/share/applications/quillo.desktop")
    run("appstreamcli", "validate", "--no-net",
        root / "usr/share/metainfo/com.example.quillo.metainfo.xml")
    report = run("systemd-analyze", "security", "--offline=yes", root / UNIT)
    exposure = re.search(r"Overall exposure level for quillo-server\.service: (\d+\.\d+)", report)
    assert exposure and float(exposure.group(1)) < 2.0, report


def free_system_id():
    """A system user and group id that this machine does not use: the
    installed service's user gets it in the scratch root, and its processes
    run with it here."""
    for candidate in range(990, 900, -1):
        try:
            pwd.getpwuid(candidate)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(candidate)
        except KeyError:
            return candidate
    raise AssertionError("no free system id between 901 and 990")


def make_root(root, system_id):
    """An empty root with what dpkg and useradd read there."""
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers",
                   "var/log", "etc"):
        (root / folder).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    (root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/bash\n")
    (root / "etc/group").write_text("root:x:0:\n")
    (root / "etc/shadow").write_text("root:*:20000:0:99999:7:::\n")
    (root / "etc/gshadow").write_text("root:*::\n")
    (root / "etc/login.defs").write_text(
        f"SYS_UID_MIN {system_id}\nSYS_UID_MAX {system_id}\n"
        f"SYS_GID_MIN {system_id}\nSYS_GID_MAX {system_id}\n")
    os.chmod(root, 0o755)


def dpkg(root, *args):
    return run("dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends", *args,
               env={**os.environ, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})


def account(root, database, name):
    for line in (root / "etc" / database).read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return fields
    raise AssertionError(f"no {name} in the scratch root's {database}")


def check_installed(root, output):
    assert PASS_CREATED in output and "sudo cat /etc/quillo-server/pass" in output, output
    user = account(root, "passwd", "quillo-server")
    group = account(root, "group", "quillo-server")
    assert user[5] == "/var/lib/quillo-server" and user[6] == "/usr/sbin/nologin", user
    uid, gid = int(user[2]), int(group[2])
    assert int(user[3]) == gid

    folder = os.stat(root / "etc/quillo-server")
    assert (folder.st_uid, folder.st_gid, stat.S_IMODE(folder.st_mode)) == (0, gid, 0o750)
    passfile = os.stat(root / "etc/quillo-server/pass")
    assert (passfile.st_uid, passfile.st_gid, stat.S_IMODE(passfile.st_mode)) == (0, gid, 0o640)
    password = (root / "etc/quillo-server/pass").read_text()
    assert re.fullmatch(r"[0-9a-f]{32}\n", password), password

    wanted = root / "etc/systemd/system/multi-user.target.wants/quillo-server.service"
    assert os.readlink(wanted) == "/" + UNIT, "the service is not enabled"
    status = run("dpkg-query", f"--root={root}", "-W", "-f=${Package} ${Status}\n")
    assert status.split("\n")[:2] == ["quillo install ok installed",
                                      "quillo-server install ok installed"], status
    # Nobody else may read the pass.
    denied = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "cat", root / "etc/quillo-server/pass"], capture_output=True)
    assert denied.returncode != 0, "another user could read the pass"
    return uid, gid, password.strip()


def unit_settings(root):
    """The [Service] settings of the installed unit, a list per key."""
    settings = {}
    section = None
    for line in (root / UNIT).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, _, value = line.partition("=")
            settings.setdefault(key, []).append(value)
    return settings


def start_server(root, listen):
    """The installed server, started as systemd would start the unit, except
    for the listening address."""
    settings = unit_settings(root)
    user = account(root, "passwd", settings["User"][0])
    group = account(root, "group", settings["Group"][0])
    uid, gid = int(user[2]), int(group[2])
    environment = dict(item.split("=", 1) for item in settings["Environment"])
    assert environment["QUILLO_LISTEN"] == "127.0.0.1:8040", environment
    environment["QUILLO_LISTEN"] = listen

    # StateDirectory: created and owned by the unit's user at each start.
    state = root / "var/lib" / settings["StateDirectory"][0]
    state.mkdir(exist_ok=True)
    os.chown(state, uid, gid)
    os.chmod(state, int(settings["StateDirectoryMode"][0], 8))

    command = []
    for word in shlex.split(settings["ExecStart"][0]):
        if re.fullmatch(r"\$\w+", word):  # an unbraced variable: zero or more words
            command += environment[word[1:]].split()
            continue
        word = re.sub(r"\$\{(\w+)\}", lambda m: environment[m.group(1)], word)
        command.append(str(root) + word if word.startswith("/") else word)
    umask = int(settings["UMask"][0], 8)
    server = subprocess.Popen(
        ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--no-new-privs",
         *command],
        env={"PATH": "/usr/bin:/bin", "HOME": str(state), "LANG": "C.UTF-8"},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: os.umask(umask))
    line = server.stdout.readline().strip()
    if not line.startswith("listening on "):
        server.kill()
        raise AssertionError(f"the installed server did not start: {line!r} {server.stderr.read()}")
    return server, line.removeprefix("listening on ")


def stop_server(server):
    server.send_signal(signal.SIGTERM)
    _, log = server.communicate(timeout=TIMEOUT)
    assert server.returncode == 0, f"the server exited {server.returncode}:\n{log}"


def fetch(address, path):
    with urllib.request.urlopen(f"http://{address}{path}", timeout=TIMEOUT) as reply:
        return reply.read()


class InstalledClient(Client):
    """The installed client run by an ordinary user, who may not write to
    /usr/bin: its result files go into that user's data folder."""

    def __init__(self, root, home, password):
        self.program = root / "usr/bin/quillo"
        self.folder = home / ".local/share/Vorlane/Quillo"
        settings = home / ".config/Vorlane"
        settings.mkdir(parents=True)
        (settings / "Quillo.conf").write_text(f"[General]\nNewRoomPass={password}\n")
        runtime = home / "runtime"
        runtime.mkdir(mode=0o700)
        for folder in (home, *home.rglob("*")):
            os.chown(folder, 65534, 65534)
        # The X server runs with access control off (-ac), so this user needs
        # no cookie.
        environment = {"PATH": "/usr/bin:/bin", "HOME": str(home), "DISPLAY": os.environ["DISPLAY"],
                       "XDG_RUNTIME_DIR": str(runtime), "QT_QPA_PLATFORM": "xcb", "LANG": "C.UTF-8"}
        self.start(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.program],
                   env=environment, cwd=home)


def window_icon_sizes(window):
    """The sizes of the icon that the window gives the desktop."""
    text = run("xprop", "-id", window, "_NET_WM_ICON")
    return sorted({int(width) for width, height in re.findall(r"Icon \((\d+) x (\d+)\)", text)
                   if width == height})


def chat(client, address):
    join_lobby(client, address)
    say(client, "hello from the package")
    wait_for("the said line on the server",
             lambda: b"> hello from the package" in fetch(address, "/lobby.txt?random=1"))
    wait_for("the said line in the client's transcript",
             lambda: b"> hello from the package" in client.result("temp002.txt"))

    # The client's NewRoomPass holds the generated pass; the default one is refused.
    try:
        fetch(address, "/newroom.php?pass=vasko&name=vasko")
        raise AssertionError("the server accepted the default pass")
    except urllib.error.HTTPError as refused:
        assert refused.code == 403, refused
    client.click(CREATE_NEW)
    dialog = wait_for("the new room dialog", lambda: client.other_window("Create New Room"))
    xdotool("windowfocus", "--sync", dialog)
    xdotool("type", "--delay", 20, "garden")
    xdotool("key", "Return")
    wait_for("the refreshed room list", lambda: b"garden" in client.result("temp007.txt"))
    assert b"created" in client.result("temp009.txt"), client.result("temp009.txt")
    reply_box = wait_for("the server's reply box", lambda: client.other_window("Quillo"))
    xdotool("windowfocus", "--sync", reply_box)
    xdotool("key", "Return")


def upgraded(deb, folder):
    """The same package as a newer version."""
    tree = folder / "tree"
    run("dpkg-deb", "-R", deb, tree)
    control_file = tree / "DEBIAN/control"
    text = control_file.read_text()
    control_file.write_text(re.sub(r"^Version: (.*)-1$", r"Version: \1-2", text, flags=re.M))
    output = folder / os.path.basename(deb).replace("-1_", "-2_")
    run("dpkg-deb", "--root-owner-group", "-b", tree, output)
    shutil.rmtree(tree)
    return output


def save_screenshot(out, build):
    """The screen at a failure, in the build folder, owned as that folder is."""
    out.mkdir(parents=True, exist_ok=True)
    screenshot = out / "package_failure.png"
    subprocess.run(["import", "-window", "root", str(screenshot)])
    owner = os.stat(build)
    for path in (out, screenshot):
        if path.exists():
            os.chown(path, owner.st_uid, owner.st_gid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the configured and built CMake folder")
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--out", required=True, help="where a failure's screenshot goes")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: installing packages into a root and running as other users needs root")
        return SKIPPED
    work = pathlib.Path(tempfile.mkdtemp(prefix="quillo-package-", dir="/var/tmp"))
    os.chmod(work, 0o755)
    server = client = None
    try:
        client_deb, server_deb = map(str, build_packages(args.build, work / "debs"))
        check_packages(client_deb, server_deb, args.version)

        root = work / "root"
        make_root(root, free_system_id())
        uid, gid, password = check_installed(root, dpkg(root, "-i", client_deb, server_deb))
        validate_installed_files(root)

        server, address = start_server(root, "127.0.0.1:0")
        assert b"lobby" in fetch(address, "/rooms.txt?random=1")
        home = work / "home"
        home.mkdir()
        client = InstalledClient(root, home, password)
        # The application icon in its sizes, so the desktop can pick a sharp one
        # at any scale (xprop reads only the start of so long a property: the
        # sizes up to 128). The window gives it once it has first painted.
        expected = [size for size in ICON_SIZES if size <= 128]
        try:
            wait_for("the window's icon", lambda: window_icon_sizes(client.window) == expected, timeout=10)
        except AssertionError:
            raise AssertionError(f"the window's icon has the sizes {window_icon_sizes(client.window)}") from None
        chat(client, address)
        client.close()
        client = None
        assert not glob.glob(str(root / "usr/bin/temp*")), "the client wrote beside its program"
        stop_server(server)
        server = None
        database = root / "var/lib/quillo-server/quillo.db"
        assert database.stat().st_uid == uid and stat.S_IMODE(database.stat().st_mode) & 0o077 == 0

        # An upgrade keeps the pass and the rooms.
        newer = work / "newer"
        newer.mkdir()
        output = dpkg(root, "-i", upgraded(client_deb, newer), upgraded(server_deb, newer))
        assert PASS_CREATED not in output, output
        assert (root / "etc/quillo-server/pass").read_text().strip() == password
        assert os.stat(root / "etc/quillo-server/pass").st_gid == gid
        server, address = start_server(root, "127.0.0.1:0")
        assert b"> hello from the package" in fetch(address, "/lobby.txt?random=3")
        assert b"garden" in fetch(address, "/rooms.txt?random=3")
        stop_server(server)
        server = None

        # A purge removes the programs, the pass, the data and the enablement.
        dpkg(root, "--purge", "quillo", "quillo-server")
        for gone in ("usr/bin/quillo", "usr/bin/quillo-server", "etc/quillo-server",
                     "var/lib/quillo-server",
                     "etc/systemd/system/multi-user.target.wants/quillo-server.service"):
            assert not os.path.lexists(root / gone), f"{gone} is left after a purge"
    except AssertionError:
        if "DISPLAY" in os.environ:
            save_screenshot(pathlib.Path(args.out), args.build)
        raise
    finally:
        if client:
            client.close()
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("packages built, installed, chatted with, upgraded and purged")
    return 0


if __name__ == "__main__":
    runner.run(main)
