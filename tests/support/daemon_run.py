"""Runs the built tlusbd as a process and reads what it logs with -r."""

import os
import re
import select
import signal
import subprocess
import time

TLUSBD = os.environ.get("TLUSBD", "")

START_LINE = re.compile(
    r">>> Starting Tessaralink USB Server v4\.5\.0 "
    r"\(Built: [A-Z][a-z]{2} [ \d]\d \d{4}, \d\d:\d\d:\d\d\)<<<"
)
SHUTDOWN_LINE = ">>> Shutdown <<<"
RUNNING_TEXT = b"Tessaralink USB Server is running...press CTRL-C to stop\n"
STOPPING_TEXT = b"Stopping...\n"

LEVELS = ("LOG_ERR    ", "LOG_WARNING", "LOG_       ", "LOG_INFO   ", "LOG_DEBUG  ")
# strftime "%c" in the C locale, then the 11-character level name and the message.
LOG_LINE = re.compile(
    r"(?P<when>[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}) "
    r"(?P<level>" + "|".join(map(re.escape, LEVELS)) + r") (?P<message>.*)\n"
)

# Generous: the machine may be loaded and the daemon built with sanitizers.
TIMEOUT = 120


def parse_log(text):
    """The (level, message) pairs of a -r log; every line must have the log line form."""
    entries = []
    for line in text.splitlines(keepends=True):
        match = LOG_LINE.fullmatch(line)
        assert match, f"not a log line: {line!r}"
        entries.append((match["level"], match["message"]))
    return entries


def read_log(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return parse_log(f.read())


def messages(entries):
    return [message for _, message in entries]


def assert_start_and_shutdown_only(entries):
    """A run that ends right after the start line: the start line, then the shutdown line."""
    assert len(entries) == 2, entries
    assert entries[0][0] == "LOG_INFO   " and START_LINE.fullmatch(entries[0][1]), entries
    assert entries[1] == ("LOG_INFO   ", SHUTDOWN_LINE), entries


def run(args, argv0=None, executable=None, cwd=None):
    """Runs the daemon to its end; returns the CompletedProcess (bytes)."""
    executable = executable or TLUSBD
    return subprocess.run(
        [argv0 or executable, *args],
        executable=executable,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=TIMEOUT,
    )


class Foreground:
    """A foreground daemon in a network namespace of its own, so that parallel runs never
    share a port and nothing leaves the machine."""

    def __init__(self, args, cwd=None):
        if os.geteuid() != 0:
            import pytest
            pytest.skip("needs root: the daemon runs in a network namespace of its own")
        self.process = subprocess.Popen(
            ["unshare", "--net", TLUSBD, *args],
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.stdout = b""

    def wait_running(self):
        """Reads standard output until the running line; False when the daemon ended first."""
        deadline = time.monotonic() + TIMEOUT
        fd = self.process.stdout.fileno()
        while RUNNING_TEXT not in self.stdout and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1.0)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                return False
            self.stdout += chunk
        return RUNNING_TEXT in self.stdout

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` and waits for the end; returns (exit code, stdout, stderr)."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            out, err = self.process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        self.stdout += out
        return self.process.returncode, self.stdout, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
