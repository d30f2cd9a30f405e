"""The Debian packages of a build folder, made with cpack into `folder`.

cpack first brings the build folder up to date (its "preinstall" step) and
installs into a staging folder: run as root in a user's build folder, that
would leave root-owned files there. So cpack runs as the build folder's
owner, writing into `folder`, which that owner is given.
"""

import glob
import os
import pathlib
import pwd
import subprocess


def build_packages(build, folder):
    """(client .deb, server .deb) built from `build` into `folder`."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True)
    owner = os.stat(build)
    command = ["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
               "-B", str(folder)]
    environment = dict(os.environ)
    if owner.st_uid != os.geteuid():
        os.chown(folder, owner.st_uid, owner.st_gid)
        command = ["setpriv", f"--reuid={owner.st_uid}", f"--regid={owner.st_gid}", "--clear-groups",
                   *command]
        try:
            environment["HOME"] = pwd.getpwuid(owner.st_uid).pw_dir
        except KeyError:
            pass
    result = subprocess.run(command, capture_output=True, text=True, env=environment)
    if result.returncode != 0:
        raise AssertionError(f"cpack exited {result.returncode}:\n{result.stdout}{result.stderr}")
    client, = glob.glob(str(folder / "quillo_*.deb"))
    server, = glob.glob(str(folder / "quillo-server_*.deb"))
    return pathlib.Path(client), pathlib.Path(server)
