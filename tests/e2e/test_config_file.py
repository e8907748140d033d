"""The configuration file as the daemon loads it, and a foreground run ended by a signal."""

import signal

import pytest

from daemon_run import (
    RUNNING_TEXT,
    SHUTDOWN_LINE,
    START_LINE,
    STOPPING_TEXT,
    Foreground,
    read_log,
    run,
)


def run_until_signal(args, sig=signal.SIGTERM):
    with Foreground(args) as daemon:
        running = daemon.wait_running()
        code, stdout, stderr = daemon.stop(sig)
    assert running, (stdout, stderr)
    return code, stdout, stderr


def assert_whole_run(entries):
    assert START_LINE.fullmatch(entries[0][1]), entries
    assert entries[-1] == ("LOG_INFO   ", SHUTDOWN_LINE), entries
    assert sum(message == SHUTDOWN_LINE for _, message in entries) == 1, entries


def test_missing_file_is_an_empty_configuration(tmp_path):
    config = tmp_path / "missing.ini"
    log = tmp_path / "daemon.log"
    code, stdout, stderr = run_until_signal(["-c", str(config), "-r", str(log)])
    assert code == 0, stderr
    assert stdout == RUNNING_TEXT + STOPPING_TEXT
    entries = read_log(log)
    assert_whole_run(entries)
    assert ("LOG_INFO   ", f"Creating default configuration {config}") in entries
    assert not any(m.startswith("Using configuration") for _, m in entries)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_ends_a_foreground_run(tmp_path, sig):
    config = tmp_path / "config.ini"
    config.write_text("TCPPort=0\nUseAVAHI=0\n")
    log = tmp_path / "daemon.log"
    code, stdout, stderr = run_until_signal(["-c", str(config), "-r", str(log)], sig)
    assert code == 0, stderr
    assert stdout == RUNNING_TEXT + STOPPING_TEXT
    entries = read_log(log)
    assert_whole_run(entries)
    assert ("LOG_INFO   ", f"Using configuration {config}") in entries


def test_unreadable_file_stops_the_daemon(tmp_path):
    # Root reads any file, but a directory opens without being readable.
    config = tmp_path / "config-dir"
    config.mkdir()
    log = tmp_path / "daemon.log"
    result = run(["-c", str(config), "-r", str(log)], cwd=tmp_path)
    assert result.returncode == 1, result
    assert result.stderr == b"Failed to load configuration"
    assert RUNNING_TEXT not in result.stdout
    entries = read_log(log)
    assert_whole_run(entries)
    assert ("LOG_ERR    ", f"Error 21 loading config file {config}, (Is a directory)") in entries
