"""Without -r the daemon logs to syslog. A private mount namespace lays an overlay on /dev, so
busybox syslogd can own /dev/log there while the host's /dev stays untouched."""

import json
import os
import re
import subprocess
import sys

import pytest

from daemon_run import START_LINE, SHUTDOWN_LINE, TIMEOUT, TLUSBD

# Runs inside the namespace: argv[1] work directory, argv[2] daemon, argv[3] JSON list of runs
# (argv0 and arguments). Prints the pid and exit code of each run as JSON.
INSIDE = r"""
import json, os, stat, subprocess, sys, time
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
done = []
for argv0, args in runs:
    child = subprocess.Popen([argv0, *args], executable=daemon, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    done.append({"pid": child.pid, "code": child.wait()})
def shutdown_lines():
    try:
        with open(messages, errors="replace") as f:
            return f.read().count(">>> Shutdown <<<")
    except FileNotFoundError:
        return 0
while shutdown_lines() < len(runs) and time.monotonic() < deadline:
    time.sleep(0.05)
syslogd.terminate()
syslogd.wait()
print(json.dumps(done))
"""

# busybox syslogd -O: "Mon dd hh:mm:ss host facility.level identity[pid]: message"
SYSLOG_LINE = re.compile(
    r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ (?P<priority>[a-z]+\.[a-z]+) "
    r"(?P<identity>[^\[ ]+)\[(?P<pid>\d+)\]: (?P<message>.*)"
)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root: a mount namespace of its own for /dev/log")
def test_messages_reach_syslog_under_the_executable_name(tmp_path):
    config_dir = tmp_path / "config-dir"
    config_dir.mkdir()
    runs = [
        ["renamed-by-argv0", ["-u"]],
        [TLUSBD, ["-q"]],
        [TLUSBD, ["-c", str(config_dir)]],
    ]
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable, "-c", INSIDE,
         str(tmp_path), TLUSBD, json.dumps(runs), str(TIMEOUT)],
        capture_output=True,
        timeout=TIMEOUT * 2,
    )
    assert result.returncode == 0, result.stderr.decode()
    done = json.loads(result.stdout)
    assert [d["code"] for d in done] == [0, 6, 1]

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
        assert got[-1] == ("user.info", SHUTDOWN_LINE), got
    assert (
        "user.err",
        f"Error 21 loading config file {config_dir}, (Is a directory)",
    ) in lines[done[2]["pid"]]
