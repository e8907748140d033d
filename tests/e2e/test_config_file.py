"""The configuration file as the daemon loads and saves it, and a foreground run ended by a
signal."""

import glob
import os
import re
import signal
import stat
import subprocess

import pytest

import tlclient as tl
from tldaemon import (
    RUNNING_TEXT,
    SHUTDOWN_LINE,
    START_LINE,
    STOPPING_TEXT,
    TIMEOUT,
    TLUSBD,
    Daemon,
    Foreground,
    read_log,
    run,
    slow_factor,
    traced_pid,
    traced_program,
    wait_until,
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


def make_special(kind, path):
    """A FIFO, or a scratch node of the null device made here (never a real /dev node)."""
    if kind == "FIFO":
        os.mkfifo(path, 0o600)
    else:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def is_kind(kind, path):
    mode = os.lstat(path).st_mode
    return stat.S_ISFIFO(mode) if kind == "FIFO" else stat.S_ISCHR(mode)


@pytest.mark.parametrize("linked", [False, True], ids=["direct", "through-a-link"])
@pytest.mark.parametrize("kind", ["FIFO", "device node"])
def test_configuration_that_is_not_a_regular_file_is_refused(tmp_path, kind, linked):
    # A FIFO would block start-up waiting for a writer; a device would read as empty (or
    # without end) and be replaced by a plain file at the first save.
    special = tmp_path / "special"
    make_special(kind, special)
    config = special
    if linked:
        config = tmp_path / "link.ini"
        config.symlink_to(special)
    log = tmp_path / "daemon.log"
    result = run(["-c", str(config), "-r", str(log)], cwd=tmp_path)
    assert result.returncode == 1, result
    assert result.stderr == b"Failed to load configuration"
    entries = read_log(log)
    assert_whole_run(entries)
    assert ("LOG_ERR    ",
            f"Error 95 loading config file {config}, (Operation not supported)") in entries
    assert is_kind(kind, special)


@pytest.mark.skipif(slow_factor() > 1, reason="sanitizers reserve more address space")
def test_allocation_failure_while_loading_exits_1(tmp_path):
    # 1 GiB of NUL bytes without a line break: the line cannot be held under the limit.
    config = tmp_path / "config.ini"
    with open(config, "wb") as f:
        f.write(b"TCPPort=0\n")
        f.truncate(1 << 30)
    log = tmp_path / "daemon.log"
    result = subprocess.run(
        ["prlimit", f"--as={256 << 20}", TLUSBD, "-c", str(config), "-r", str(log)],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT, cwd=tmp_path)
    assert result.returncode == 1, result
    assert result.stderr == b"Failed to load configuration"
    entries = read_log(log)
    assert_whole_run(entries)
    assert ("LOG_ERR    ",
            f"Error 12 loading config file {config}, (Cannot allocate memory)") in entries


@pytest.mark.parametrize("kind", ["FIFO", "device node"])
def test_save_leaves_a_target_that_is_no_longer_a_regular_file_alone(kind):
    with Daemon() as d:
        os.unlink(d.config_path)
        make_special(kind, d.config_path)
        with d.connect() as c:
            c.send(tl.change_nickname(0x04A9, 0x1909, 0, "Lab scanner"))
            d.wait_log(r"^Error 95 updating %s, Operation not supported$"
                       % re.escape(d.config_path), level="LOG_ERR")
            c.echo_roundtrip(30.0 * slow_factor())
        # The store stays dirty: the final save tries again and fails the same way.
        assert d.stop() == 0
        assert d.find(r"^Error 95 updating ", level="LOG_ERR")
        assert is_kind(kind, d.config_path)
        assert sorted(os.listdir(d.dir)) == sorted(
            ["config.ini", "tlusbd.log", "stdout.txt", "stderr.txt"])


# The first start makes a relay pin whether or not the relay is on, and the file then holds it.
@pytest.mark.parametrize("mode,warned", [(0o644, True), (0o640, True), (0o600, False)],
                         ids=["0644", "0640", "0600"])
def test_new_pin_in_a_file_others_can_read_is_warned_about(mode, warned):
    d = Daemon({"Skylatch": None, "SkylatchPin": None})
    os.chmod(d.config_path, mode)
    try:
        d.start()
        assert d.stop() == 0
        saved = [l for l in d.config_text().splitlines() if l.startswith("SkylatchPin=")]
        assert len(saved) == 1 and len(saved[0]) > len("SkylatchPin="), d.config_text()
        pin = saved[0][len("SkylatchPin="):]
        assert stat.S_IMODE(os.stat(d.config_path).st_mode) == mode, "the mode stays"
        warning = ("Warning, SkylatchPin is stored in %s, which group or others can read "
                   "(mode %04o)" % (d.config_path, mode))
        warnings = d.messages(level="LOG_WARNING")
        assert (warning in warnings) == warned, warnings
        assert not [w for w in warnings if "SkylatchPin" in w and w != warning], warnings
        assert pin not in d.log_text(), "the pin never reaches the log"
    finally:
        d.cleanup()


def test_clients_are_served_while_a_save_waits_on_the_disk(tmp_path, monkeypatch):
    # The first fsync of the run, the start-up save's, takes 20 s, as on a disk busy writing.
    wrapper = traced_program(tmp_path, "fsync", "delay_enter=20000000:when=1")
    # LeakSanitizer cannot run under ptrace.
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (asan + ":" if asan else "") + "detect_leaks=0")
    wait = 60.0 * slow_factor()
    with Daemon(program=wrapper) as d:
        saving = d.config_path + ".??????"
        wait_until(lambda: glob.glob(saving), wait, "a save of the relay's new settings")
        with d.connect(timeout=wait) as client:
            assert client.hello("while saving", timeout=wait).major == 4
            assert glob.glob(saving), "the hello was answered only once the save was done"
        wait_until(lambda: not glob.glob(saving), wait, "the save's end")
        assert "SkylatchId=" in d.config_text()
        # strace ends with its child's exit: 0 only after an orderly shutdown.
        os.kill(traced_pid(d), signal.SIGTERM)
        d.proc.wait(wait)
        assert d.stop() == 0
