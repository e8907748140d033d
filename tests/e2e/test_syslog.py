"""Without -r the daemon logs to syslog. A private mount namespace lays an overlay on /dev, so
busybox syslogd can own /dev/log there while the host's /dev stays untouched; a private network
namespace keeps the daemons' ports to themselves."""

import json
import os
import re
import signal
import subprocess
import sys

import pytest

from tldaemon import START_LINE, SHUTDOWN_LINE, TIMEOUT, TLUSBD

# Runs inside the namespace: argv[1] work directory, argv[2] daemon, argv[3] JSON list of runs
# (argv0, arguments, and a signal number or null), argv[4] the time allowed. A run with a signal
# daemonises: the daemon it leaves behind (found by its "Listening on" line) gets the signal.
# Prints the pid and exit code of each run, and the daemon's pid, as JSON.
INSIDE = r"""
import json, os, re, signal, stat, subprocess, sys, time
work, daemon, runs = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
upper, scratch = os.path.join(work, "upper"), os.path.join(work, "overlay-work")
os.makedirs(upper)
os.makedirs(scratch)
subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                f"lowerdir=/dev,upperdir={upper},workdir={scratch}", "/dev"], check=True)
messages = os.path.join(work, "messages")
syslogd = subprocess.Popen(["/bin/busybox", "syslogd", "-n", "-O", messages])
deadline = time.monotonic() + float(sys.argv[4])
def socket_ready():
    try:
        return stat.S_ISSOCK(os.stat("/dev/log").st_mode)
    except FileNotFoundError:
        return False
while not socket_ready() and time.monotonic() < deadline:
    time.sleep(0.05)
def read_messages():
    try:
        with open(messages, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
def wait_until(predicate):
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()
def gone(pid):
    # Ended, or a zombie nobody here can reap.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True
done = []
for argv0, args, sig in runs:
    child = subprocess.Popen([argv0, *args], executable=daemon, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run = {"pid": child.pid, "code": child.wait()}
    if sig is not None:
        listening = lambda: [int(p) for p in re.findall(r"\[(\d+)\]: Listening on ",
                                                          read_messages())
                             if int(p) != child.pid]
        if wait_until(listening):
            run["daemon"] = listening()[0]
            os.kill(run["daemon"], sig)
            wait_until(lambda: gone(run["daemon"]))
    done.append(run)
fatal = sum(sig is not None for _, _, sig in runs)
wait_until(lambda: read_messages().count(">>> Shutdown <<<") >= len(runs) - fatal
           and read_messages().count(" caught signal ") >= fatal)
syslogd.terminate()
syslogd.wait()
print(json.dumps(done))
"""

# busybox syslogd -O: "Mon dd hh:mm:ss host facility.level identity[pid]: message"
# Both tests need a mount namespace of their own for /dev/log.
pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root: a mount namespace of its own for /dev/log")

SYSLOG_LINE = re.compile(
    r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ (?P<priority>[a-z]+\.[a-z]+) "
    r"(?P<identity>[^\[ ]+)\[(?P<pid>\d+)\]: (?P<message>.*)"
)


FATAL_LINE = (
    "Tessaralink 4.5.0 caught signal 11 (Segmentation fault) and must exit. Sorry for the "
    "inconvenience, please contact support@tessaralink.com for help"
)


def test_messages_reach_syslog_under_the_executable_name(tmp_path):
    config_dir = tmp_path / "config-dir"
    config_dir.mkdir()
    config = tmp_path / "daemon.ini"
    config.write_text("TCPPort=0\nUseAVAHI=0\nAutoAttachToKernel=1\n")
    runs = [
        ["renamed-by-argv0", ["-u"], None],
        [TLUSBD, ["-q"], None],
        [TLUSBD, ["-c", str(config_dir)], None],
        # In the background standard error is /dev/null: syslog is the only witness.
        [TLUSBD, ["-b", "-c", str(config)], signal.SIGSEGV],
    ]
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--net", sys.executable, "-c", INSIDE,
         str(tmp_path), TLUSBD, json.dumps(runs), str(TIMEOUT)],
        capture_output=True,
        timeout=TIMEOUT * 2,
    )
    assert result.returncode == 0, result.stderr.decode()
    done = json.loads(result.stdout)
    assert [d["code"] for d in done] == [0, 6, 1, 0]
    assert "daemon" in done[3], "the background daemon never listened"

    identity = os.path.basename(os.path.realpath(TLUSBD))
    lines = {}
    for line in (tmp_path / "messages").read_text(errors="replace").splitlines():
        match = SYSLOG_LINE.fullmatch(line)
        if match and match["identity"] != "syslogd":
            # The identity is the executable's base name, whatever argv[0] says.
            assert match["identity"] == identity, line
            lines.setdefault(int(match["pid"]), []).append(
                (match["priority"], match["message"])
            )
    for run in done:
        got = lines.get(run["pid"], [])
        starts = [m for p, m in got if p == "user.info" and START_LINE.fullmatch(m)]
        assert len(starts) == 1, got
        if "daemon" not in run:
            assert got[-1] == ("user.info", SHUTDOWN_LINE), got
    assert (
        "user.err",
        f"Error 21 loading config file {config_dir}, (Is a directory)",
    ) in lines[done[2]["pid"]]
    # The fatal-signal line is the background daemon's last word, and there is no other.
    got = lines.get(done[3]["daemon"], [])
    assert got and got[-1] == ("user.err", FATAL_LINE), got
    assert ("user.info", SHUTDOWN_LINE) not in got


# As INSIDE, with a stream socket at /dev/log (as some syslog daemons offer) whose records end
# with a NUL byte: argv[1] work directory, argv[2] daemon, argv[3] configuration, argv[4] time.
# Starts the daemon in the background, sends it SIGSEGV and prints the records as JSON.
INSIDE_STREAM = r"""
import json, os, re, signal, socket, subprocess, sys, threading, time
work, daemon, config = sys.argv[1], sys.argv[2], sys.argv[3]
deadline = time.monotonic() + float(sys.argv[4])
upper, scratch = os.path.join(work, "upper"), os.path.join(work, "overlay-work")
os.makedirs(upper)
os.makedirs(scratch)
subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                f"lowerdir=/dev,upperdir={upper},workdir={scratch}", "/dev"], check=True)
if os.path.lexists("/dev/log"):
    os.unlink("/dev/log")
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind("/dev/log")
server.listen(16)
records, lock = [], threading.Lock()
def serve(conn):
    pending = b""
    while data := conn.recv(4096):
        pending += data
        while b"\0" in pending:
            record, pending = pending.split(b"\0", 1)
            with lock:
                records.append(record.decode(errors="replace"))
def accept():
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
def find(pattern):
    with lock:
        return [m for r in records if (m := re.search(pattern, r))]
def wait_until(predicate):
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()
subprocess.run([daemon, "-b", "-c", config], stdin=subprocess.DEVNULL,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if wait_until(lambda: find(r"\[(\d+)\]: Listening on ")):
    os.kill(int(find(r"\[(\d+)\]: Listening on ")[0][1]), signal.SIGSEGV)
    wait_until(lambda: find(r" caught signal "))
with lock:
    print(json.dumps(records))
"""


def test_fatal_signal_line_reaches_a_stream_syslog_socket(tmp_path):
    config = tmp_path / "daemon.ini"
    config.write_text("TCPPort=0\nUseAVAHI=0\nAutoAttachToKernel=1\n")
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--net", sys.executable, "-c",
         INSIDE_STREAM, str(tmp_path), TLUSBD, str(config), str(TIMEOUT)],
        capture_output=True,
        timeout=TIMEOUT * 2,
    )
    assert result.returncode == 0, result.stderr.decode()
    records = json.loads(result.stdout)
    listening = [re.search(r"\[(\d+)\]: Listening on ", r) for r in records]
    pids = [m[1] for m in listening if m]
    assert pids, records
    identity = os.path.basename(os.path.realpath(TLUSBD))
    assert f"<11>{identity}[{pids[0]}]: {FATAL_LINE}" in records, records
