"""A Debian root booted with systemd under systemd-nspawn.

The container boots an overlay of the cached root (testroot.py), so its
changes land in the run's own folder and go with it. It has a network of its
own (--private-network: only its loopback), so the unit listens on its
packaged address, 127.0.0.1:8040, without meeting anything on this machine;
the test reaches it from inside that network namespace. Commands run in the
container through nsenter into its init's namespaces.
"""

import os
import pathlib
import subprocess
import time

BOOT_TIMEOUT = 120.0
ENVIRONMENT = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "SYSTEMD_PAGER": "",
               "SYSTEMD_COLORS": "0"}
NSPAWN = ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--private-network"]


def run(command, check=True, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, env=ENVIRONMENT, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} exited {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


class Overlay:
    """The cached root, writable through an overlay in `folder`."""

    def __init__(self, lower, folder):
        self.root = folder / "root"
        for name in ("upper", "work", "root"):
            (folder / name).mkdir()
        run(["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={lower},upperdir={folder / 'upper'},workdir={folder / 'work'}", self.root])

    def remove(self):
        """Unmounts the overlay; False when it is still busy (then the run's
        folder must stay, or removing it would reach through)."""
        return run(["umount", self.root], check=False).returncode == 0


def offline(root, *command, binds=()):
    """Runs a command in the root without booting it (like a chroot)."""
    return run([*NSPAWN, "-D", root, *(f"--bind-ro={b}" for b in binds), *command])


class Container:
    """The root, booted; `log` takes its console."""

    def __init__(self, root, log):
        self.root = pathlib.Path(root)
        with open(log, "w") as console:
            self.process = subprocess.Popen(
                [*NSPAWN, "-D", str(root), "--boot", "--console=pipe"],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                env=ENVIRONMENT)
        self.log = log
        self.leader = None
        try:
            self.wait_for_boot()
        except BaseException:
            self.stop()
            raise

    def wait_for_boot(self):
        deadline = time.monotonic() + BOOT_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"systemd-nspawn exited {self.process.returncode}:\n"
                                     f"{pathlib.Path(self.log).read_text(errors='replace')}")
            self.leader = self.leader or self.find_leader()
            if self.leader:
                state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
                if state in ("running", "degraded"):
                    self.state = state
                    break
            if time.monotonic() > deadline:
                raise AssertionError(f"the container did not finish booting in {BOOT_TIMEOUT:.0f} s")
            time.sleep(0.3)

    def find_leader(self):
        """The host's process id of the container's systemd: the child of
        systemd-nspawn that is PID 1 in its own namespace."""
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                status = dict(line.split(":", 1) for line in (entry / "status").read_text().splitlines())
            except (OSError, ValueError):
                continue
            if int(status["PPid"]) == self.process.pid and status["NSpid"].split()[-1] == "1":
                return int(entry.name)
        return None

    def run(self, *command, check=True, input=None):
        return run(["nsenter", f"--target={self.leader}", "--all", "--", *command],
                   check=check, input=input)

    def host_run(self, *command, check=True):
        """A program of this machine, run in the container's network only."""
        return run(["nsenter", f"--target={self.leader}", "--net", "--", *command], check=check)

    def write(self, path, text, mode=0o644, owner="root:root"):
        self.run("install", "-D", "-m", f"{mode:o}", "-o", owner.split(":")[0], "-g", owner.split(":")[1],
                 "/dev/stdin", path, input=text)

    def stop(self):
        if self.process.poll() is None:
            if self.leader:
                self.run("systemctl", "poweroff", "--no-block", check=False)
            else:
                self.process.terminate()  # systemd-nspawn asks the container to power off
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
