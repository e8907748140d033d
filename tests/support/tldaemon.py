"""Runs the real tlusbd for end-to-end tests.

`Daemon` gives the daemon a configuration file of its own in a temporary directory, logs
with -r into a file there and listens on a port the system chooses (TCPPort=0);
the port is read back from its "Listening on ... at TCP port N" line (or the
"TCP SSL port" line of the TLS listener). `stop`
sends SIGTERM, waits for the exit code and checks the output for sanitizer
reports. `run` runs the daemon to its end with the arguments given, `Foreground` keeps
one in the foreground in a network namespace of its own; `log_entries` checks and reads
a -r log whole.
"""

import contextlib
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import time

import tlclient

PERMISSION_EXIT = 2  # no access to the USB device nodes, and not root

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

# The line that counts the lines left out, with the last: of one kind from a connection's threads
# or from connects, or past the bound on kinds, of any kind from any connection.
LEFT_OUT = re.compile(r"^(\d+) (?:similar lines(?: from connection \d+)?|lines of any kind from "
                      r"any connection) left out, the last: (.*)$")

# Generous: the machine may be loaded and the daemon built with sanitizers.
TIMEOUT = 120


def log_entries(text):
    """The (level, message) pairs of a -r log; every line must have the log line form."""
    entries = []
    for line in text.splitlines(keepends=True):
        match = LOG_LINE.fullmatch(line)
        assert match, f"not a log line: {line!r}"
        entries.append((match["level"], match["message"]))
    return entries


def read_log(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return log_entries(f.read())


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



def skip_unless_root(exit_code=PERMISSION_EXIT):
    """Skips the calling test when it runs without root and the daemon refused to start for
    that reason (or would: pass no code). Imported lazily: tldaemon is usable without pytest."""
    if os.geteuid() != 0 and exit_code == PERMISSION_EXIT:
        import pytest
        pytest.skip("needs root: tlusbd exits 2 without access to the USB device nodes")

LISTENING = re.compile(r"Listening on (.*) at TCP (?:SSL )?port (\d+) ")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:", "WARNING: ThreadSanitizer")

# Settings every test daemon gets unless the test says otherwise: no DNS-SD
# traffic, devices left to the kernel, a port of the system's choice.
BASE_CONFIG = {
    "TCPPort": "0",
    "UseAVAHI": "0",
    "AutoAttachToKernel": "1",
}


def binary():
    path = TLUSBD
    if not path:
        build = os.environ.get("TL_BUILD_DIR", "")
        path = os.path.join(build, "tlusbd") if build else ""
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("set TLUSBD to the built tlusbd (got %r)" % path)
    return os.path.abspath(path)


_slow = None


def slow_factor():
    """Sanitizer builds run several times slower; scale waits with this."""
    global _slow
    if _slow is None:
        _slow = 1.0
        try:
            with open(binary(), "rb") as f:
                image = f.read()
            if b"__asan_init" in image or b"__tsan_init" in image:
                _slow = 3.0
        except (OSError, RuntimeError):
            pass
    return _slow


class LogLine:
    __slots__ = ("time", "level", "message")

    def __init__(self, time_text, level, message):
        self.time, self.level, self.message = time_text, level, message

    def __repr__(self):
        return "%s %s" % (self.level.strip(), self.message)


def parse_log(text):
    """The whole log lines of `text` (a line still being written is left out)."""
    matches = map(LOG_LINE.fullmatch, text.splitlines(keepends=True))
    return [LogLine(m["when"], m["level"], m["message"]) for m in matches if m]


class Daemon:
    def __init__(self, config=None, args=(), workdir=None, raw_config=None,
                 program=None, env=None, preexec=None):
        """`config`: settings added to (or replacing) BASE_CONFIG; a value of
        None drops the key. `raw_config`: the whole file text instead.
        `program` replaces the daemon binary (the fake-root build), `env` adds
        to its environment, `preexec` runs in the child before the daemon is
        executed."""
        self.binary = program or binary()
        self.env = dict(env or {})
        self.preexec = preexec
        self._own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="tlusbd-e2e-")
        self.config_path = os.path.join(self.dir, "config.ini")
        self.log_path = os.path.join(self.dir, "tlusbd.log")
        self.stdout_path = os.path.join(self.dir, "stdout.txt")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self.args = list(args)
        if raw_config is None:
            settings = dict(BASE_CONFIG)
            for k, v in (config or {}).items():
                if v is None:
                    settings.pop(k, None)
                else:
                    settings[k] = str(v)
            raw_config = "".join("%s=%s\n" % kv for kv in settings.items())
        with open(self.config_path, "w") as f:
            f.write(raw_config)
        self.proc = None
        self.port = None
        self.host = "127.0.0.1"
        self.returncode = None

    # -- life
    def start(self, timeout=60.0):
        timeout *= slow_factor()
        env = dict(os.environ)
        env["LC_ALL"] = "C"
        env.update(self.env)
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [self.binary, "-c", self.config_path, "-r", self.log_path]
            + self.args,
            stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err,
            env=env, cwd=self.dir, preexec_fn=self.preexec)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = LISTENING.search(self.log_text())
            if m:
                self.port = int(m.group(2))
                return self
            if self.proc.poll() is not None:
                skip_unless_root(self.proc.returncode)
                raise RuntimeError("tlusbd exited with %d before listening\n%s"
                                   % (self.proc.returncode, self.output()))
            time.sleep(0.05)
        self.kill()
        raise RuntimeError("tlusbd did not listen within %ss\n%s"
                           % (timeout, self.output()))

    def stop(self, timeout=60.0, check=True):
        """SIGTERM and wait; returns the exit code. With `check`, a non-zero
        code or a sanitizer report fails."""
        if self.proc is None:
            return None
        timeout *= slow_factor()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise AssertionError("tlusbd did not stop within %ss after "
                                     "SIGTERM\n%s" % (timeout, self.output()))
        self.returncode = self.proc.returncode
        self._close_files()
        if check:
            self.check_clean()
        return self.returncode

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close_files()

    def _close_files(self):
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f and not f.closed:
                f.close()

    def check_clean(self):
        err = self.read(self.stderr_path)
        for mark in SANITIZER_MARKS:
            assert mark not in err, "sanitizer report:\n" + err
        assert self.returncode == 0, (
            "tlusbd exited with %s\n%s" % (self.returncode, self.output()))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def cleanup(self):
        self.kill()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, *rest):
        try:
            if self.alive():
                self.stop(check=exc_type is None)
        finally:
            self.kill()
            if exc_type is None:
                self.cleanup()

    # -- output
    @staticmethod
    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_text(self):
        return self.read(self.log_path)

    def log_lines(self):
        return parse_log(self.log_text())

    def config_text(self):
        return self.read(self.config_path)

    def output(self):
        return "--- daemon ---\n%s\n--- log ---\n%s--- stdout ---\n%s--- stderr ---\n%s" % (
            self.state(), self.log_text()[-20000:], self.read(self.stdout_path)[-4000:],
            self.read(self.stderr_path)[-20000:])

    def state(self, watch=0.5):
        """How the daemon stands, for a failure message: how it ended, or for a live one whether
        it still makes progress (its log grows, it uses CPU) and where its threads wait."""
        if self.proc is None:
            return "not started"
        code = self.proc.poll()
        if code is not None:
            if code < 0:
                return "ended by signal %d (%s)" % (-code, signal.Signals(-code).name)
            return "exited with code %d" % code
        pid = self.proc.pid
        try:
            before = _cpu_seconds(pid)
            time.sleep(watch)
            used = _cpu_seconds(pid) - before
            quiet = time.time() - os.stat(self.log_path).st_mtime
            waits = _thread_waits(pid)
        except OSError as e:
            return "pid %d, not readable any more (%s)" % (pid, e)
        progress = ("made no progress: its log has not grown for %.0f s and it used no CPU in "
                    "%.1f s" % (quiet, watch) if quiet >= 5 and used == 0 else
                    "running: its log grew %.1f s ago, %.2f s of CPU in %.1f s" % (quiet, used,
                                                                                   watch))
        return "pid %d alive, %s; %d threads: %s" % (
            pid, progress, sum(waits.values()),
            ", ".join("%d %s" % (n, where) for where, n in waits.most_common()))

    def mark(self):
        """Position in the log; later searches can start from here."""
        return len(self.log_lines())

    def messages(self, since=0, level=None):
        lines = self.log_lines()[since:]
        return [l.message for l in lines
                if level is None or l.level.strip() == level]

    def find(self, pattern, since=0, level=None):
        """Messages (from line `since` on) that match the regex `pattern`."""
        rx = re.compile(pattern)
        return [m for m in self.messages(since, level) if rx.search(m)]

    def count(self, pattern, since=0, level=None):
        """Lines matching `pattern`, those written and those the log left out (counted in the
        summaries that carry the last of them)."""
        rx = re.compile(pattern)
        n = 0
        for message in self.messages(since, level):
            left_out = LEFT_OUT.match(message)
            if left_out:
                n += int(left_out.group(1)) if rx.search(left_out.group(2)) else 0
            elif rx.search(message):
                n += 1
        return n

    def wait_count(self, pattern, count, timeout=30.0, since=0, level=None):
        """Wait until `count` lines match, written or left out (see `count`)."""
        deadline = time.monotonic() + timeout * slow_factor()
        while self.count(pattern, since, level) < count:
            if time.monotonic() >= deadline:
                raise AssertionError("log has %d of %d lines matching %r\n%s" % (
                    self.count(pattern, since, level), count, pattern, self.output()))
            time.sleep(0.05)
        return self.count(pattern, since, level)

    def wait_log(self, pattern, timeout=30.0, count=1, since=0, level=None):
        """Wait until `count` messages match; returns them."""
        timeout *= slow_factor()
        deadline = time.monotonic() + timeout
        while True:
            found = self.find(pattern, since, level)
            if len(found) >= count:
                return found
            if time.monotonic() >= deadline:
                raise AssertionError(
                    "log has %d of %d lines matching %r within %ss\n%s"
                    % (len(found), count, pattern, timeout, self.output()))
            if not self.alive():
                raise AssertionError("tlusbd exited while waiting for %r\n%s"
                                     % (pattern, self.output()))
            time.sleep(0.05)

    # -- clients
    def connect(self, **kw):
        """A client that answers pings unless told `auto_keepalive=False`, so
        that a slow test does not lose it to the idle timeout."""
        kw.setdefault("timeout", 30.0 * slow_factor())
        kw.setdefault("auto_keepalive", True)
        return tlclient.Client(self.host, self.port, **kw)

    def connect_with_id(self, **kw):
        """Connect and read the connection id from the "connected as
        connection" line; only sound while no other client connects."""
        since = self.mark()
        client = self.connect(**kw)
        line = self.wait_log(r" connected as connection \d+ ", since=since)[0]
        return client, int(re.search(r"connected as connection (\d+) ",
                                     line).group(1))


def traced_program(directory, syscall, inject):
    """A program that runs the daemon under strace with `inject` (strace's form, e.g.
    "delay_enter=1500000") applied to `syscall`; the daemon is its only child (traced_pid).
    LeakSanitizer cannot run under ptrace: the caller turns it off."""
    wrapper = os.path.join(str(directory), "tlusbd-traced-" + syscall)
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec %s -f -qq -o /dev/null -e trace=%s -e inject=%s:%s %s "$@"\n'
                % (shutil.which("strace"), syscall, syscall, inject, binary()))
    os.chmod(wrapper, 0o755)
    return wrapper


def traced_pid(daemon):
    """The daemon's own pid, under a traced_program."""
    with open("/proc/%d/task/%d/children" % (daemon.proc.pid, daemon.proc.pid)) as f:
        (pid,) = map(int, f.read().split())
    return pid


def _cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _thread_waits(pid):
    """How many of the process's threads stand where: running, or the kernel function each
    sleeps in (futex waits are lock and condition waits)."""
    import collections
    waits = collections.Counter()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                wchan = f.read().strip()
        except OSError:
            continue  # the thread ended meanwhile
        waits["running" if state == "R" else (wchan if wchan not in ("", "0") else state)] += 1
    return waits


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("not within %ss: %s" % (timeout, what))
        time.sleep(0.05)


@contextlib.contextmanager
def descriptors(count):
    """Room for `count` more descriptors in this process (and the daemons it
    starts) while the block runs."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, max(soft, count + 256))
    if wanted < count + 64:
        import pytest
        pytest.skip("descriptor limit %d is below %d" % (hard, count + 64))
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
