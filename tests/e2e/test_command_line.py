"""The options of tlusbd, their errors and the log stream chosen with -r."""

import os
import shutil

import pytest

from tldaemon import (
    TLUSBD,
    assert_start_and_shutdown_only,
    log_entries,
    read_log,
    run,
)


def usage(name):
    return (
        f"{name} v4.5.0\n",
        "Use USB Devices over the network\n"
        "\n"
        f"usage: {name} [-bhiqnu] [-c <configuration file>] [-r <log file>]\n"
        "\n"
        "options:\n"
        "   -b run as daemon in the background\n"
        "   -c configuration file\n"
        "   -h display this usage\n"
        "   -i prefer ipv6 (dual/stack)\n"
        "   -r log to file instead of syslog\n"
        "\n",
    )


def assert_usage(stdout, name="tlusbd"):
    """The usage text, once; its second line names the product and build in words of its own."""
    text = stdout.decode()
    first, rest = usage(name)
    assert text.startswith(first), text
    second, _, remainder = text[len(first) :].partition("\n")
    assert second.strip(), text
    assert remainder == rest, text


UNRECOGNISED_Q = b"ERROR, Unrecognized option: -q\n\n"

# args (LOG stands for the -r file), exit code, standard error, whether the usage is printed.
CASES = [
    pytest.param(["-r", "LOG", "-h"], 0, b"", True, id="help"),
    pytest.param(["-r", "LOG", "-q"], 6, UNRECOGNISED_Q, True, id="q-unrecognised"),
    pytest.param(
        ["-r", "LOG", "-n"], 6, b"ERROR, Unrecognized option: -n\n\n", True, id="n-unrecognised"
    ),
    pytest.param(
        ["-r", "LOG", "-c"], 6, b"ERROR, Option -c requires an operand\n\n", True, id="c-no-operand"
    ),
    pytest.param(
        ["-r", "LOG", "-d"], 6, b"ERROR, Option -d requires an operand\n\n", True, id="d-no-operand"
    ),
    pytest.param(["-r", "LOG", "-u"], 0, b"", False, id="exit-at-once"),
    pytest.param(["-rLOG", "-iosu"], 0, b"", False, id="grouped-letters"),
    pytest.param(["-r", "LOG", "-q", "-h"], 6, UNRECOGNISED_Q, True, id="stops-at-invalid"),
    pytest.param(["-r", "LOG", "-h", "-q"], 0, b"", True, id="stops-at-help"),
    pytest.param(["-r", "LOG", "-u", "operand", "-q", "-h"], 0, b"", False, id="after-operand"),
    pytest.param(["-r", "LOG", "-c", "-q", "-u"], 0, b"", False, id="c-takes-next-argument"),
]


@pytest.mark.parametrize("args,code,stderr,shows_usage", CASES)
def test_options(tmp_path, args, code, stderr, shows_usage):
    log = str(tmp_path / "daemon.log")
    result = run([a.replace("LOG", log) for a in args], cwd=tmp_path)
    assert result.returncode == code, result
    assert result.stderr == stderr
    if shows_usage:
        assert_usage(result.stdout)
    else:
        assert result.stdout == b""
    assert_start_and_shutdown_only(read_log(log))


def test_usage_names_the_program_as_invoked(tmp_path):
    result = run(["-h"], argv0="/some/where/renamed-server", cwd=tmp_path)
    assert result.returncode == 0
    assert_usage(result.stdout, name="renamed-server")


def test_unwritable_log_file_is_a_command_line_error(tmp_path):
    (tmp_path / "plain").write_text("")
    operand = str(tmp_path / "plain" / "x.log")
    result = run(["-r", operand, "-u"], cwd=tmp_path)
    assert result.returncode == 6
    assert result.stderr == (
        f"ERROR, Cannot write to log file {operand}, error 20 (Not a directory)\n\n".encode()
    )
    assert_usage(result.stdout)


@pytest.fixture
def installed(tmp_path):
    """A copy of the daemon in a directory of its own, run from another working directory."""
    bin_dir = tmp_path / "bin"
    work = tmp_path / "work"
    bin_dir.mkdir()
    (work / "sub").mkdir(parents=True)
    executable = bin_dir / "tlusbd"
    shutil.copy2(TLUSBD, executable)
    return str(executable), bin_dir, work


@pytest.mark.parametrize(
    "operand,where",
    [
        ("bare.log", "bin"),
        ("./dotted.log", "bin"),
        ("sub/relative.log", "work"),
    ],
)
def test_log_file_without_directory_goes_beside_the_executable(installed, operand, where):
    executable, bin_dir, work = installed
    for _ in range(2):
        result = run(["-r", operand, "-u"], executable=executable, cwd=work)
        assert result.returncode == 0, result
    name = os.path.basename(operand)
    expected = (bin_dir if where == "bin" else work / os.path.dirname(operand)) / name
    other = (work / name) if where == "bin" else (bin_dir / name)
    assert not other.exists()
    entries = read_log(expected)
    # Appended, not truncated: both runs are there.
    assert len(entries) == 4
    assert_start_and_shutdown_only(entries[:2])
    assert_start_and_shutdown_only(entries[2:])


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_log_to_standard_streams(tmp_path, stream):
    result = run(["-r", stream, "-u"], cwd=tmp_path)
    assert result.returncode == 0
    logged, other = (
        (result.stdout, result.stderr) if stream == "stdout" else (result.stderr, result.stdout)
    )
    assert other == b""
    assert not (tmp_path / stream).exists()
    assert_start_and_shutdown_only(log_entries(logged.decode()))

