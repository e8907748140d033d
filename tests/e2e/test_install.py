"""`cmake --install` of the build tree puts every program of the server where a packager or a
user expects it: the daemon, the TLS front-end and its route helper, and the hook program."""

import os
import subprocess

PROGRAMS = ("tlusbd", "linkseal", "linkseal-route", "qoreusb-tlhook")


def test_install_puts_every_program_in_bin(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.environ["TL_BUILD_DIR"], "--prefix", str(prefix)],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    installed = sorted(os.listdir(prefix / "bin"))
    assert installed == sorted(PROGRAMS)
    for name in PROGRAMS:
        path = prefix / "bin" / name
        assert os.access(path, os.X_OK), path
        # The installed file is the program built, not a stale copy.
        with open(path, "rb") as copy, open(os.path.join(os.environ["TL_BUILD_DIR"], name),
                                             "rb") as built:
            assert copy.read() == built.read(), name
