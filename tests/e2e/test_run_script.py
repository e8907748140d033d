"""scripts/run in a copy of the tree, with the build left out: a stand-in cmake on PATH and a
stand-in build/tlusbd that records its arguments."""

import os
import shutil
import stat
import subprocess

import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
DEFAULT_CONFIG = "ServerName=$HOSTNAME$\nTCPPort=7575\n"


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


@pytest.fixture
def tree(tmp_path):
    os.mkdir(tmp_path / "scripts")
    for name in ("run", "setup"):
        shutil.copy(os.path.join(SCRIPTS, name), tmp_path / "scripts" / name)
    os.mkdir(tmp_path / "bin")
    executable(tmp_path / "bin" / "cmake", "#!/bin/sh\nexit 0\n")
    os.mkdir(tmp_path / "build")
    executable(tmp_path / "build" / "tlusbd",
               '#!/bin/sh\nprintf "%%s\\n" "$@" > %s\n' % (tmp_path / "args"))
    return tmp_path


def run_script(tree, umask):
    env = dict(os.environ, TL_SKIP_SETUP="1", PATH="%s:%s" % (tree / "bin", os.environ["PATH"]))
    result = subprocess.run([str(tree / "scripts" / "run")], env=env, capture_output=True,
                            text=True, timeout=60, preexec_fn=lambda: os.umask(umask))
    assert result.returncode == 0, result.stderr
    assert (tree / "args").read_text().split("\n")[:3] == ["-c", str(tree / "build" / "config.ini"),
                                                            "-r"]
    return result


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# The daemon stores its relay pin in the file: it is private whatever the umask.
@pytest.mark.parametrize("umask", [0o022, 0o000], ids=["umask 022", "umask 000"])
def test_created_configuration_is_private(tree, umask):
    run_script(tree, umask)
    config = tree / "build" / "config.ini"
    assert config.read_text() == DEFAULT_CONFIG
    assert mode_of(config) == 0o600


def test_existing_configuration_is_left_as_it_is(tree):
    config = tree / "build" / "config.ini"
    config.write_text("TCPPort=7600\n")
    os.chmod(config, 0o644)
    result = run_script(tree, 0o022)
    assert config.read_text() == "TCPPort=7600\n"
    assert mode_of(config) == 0o644
    assert "run: TCP port 7600" in result.stdout
