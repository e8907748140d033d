"""Start-up and shutdown of the daemon, run as a process: exit codes, daemonising, signals,
service-manager datagrams and drivers_autoprobe, over fake host roots where the machine lacks
the real files."""

import os
import re
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

from fake_host_root import FakeRoot, fake_linux_root

TLUSBD = os.environ["TLUSBD"]
FAKEROOT_DAEMON = os.environ["TLUSBD_FAKEROOT"]

START_LINE = re.compile(
    r"LOG_INFO    >>> Starting Tessaralink USB Server v4\.5\.0 "
    r"\(Built: [A-Z][a-z]{2} [ \d]\d \d{4}, \d\d:\d\d:\d\d\)<<<$", re.M)
SHUTDOWN_LINE = re.compile(r"LOG_INFO    >>> Shutdown <<<$", re.M)
RUNNING_LINE = "Tessaralink USB Server is running...press CTRL-C to stop\n"


def wait_for(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


@pytest.fixture
def work():
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        yield d


def run_daemon(args, env_extra=None, binary=TLUSBD, preexec=None, **kw):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.Popen([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, preexec_fn=preexec, **kw)


def finish(proc, timeout=60):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def test_exit_codes_before_any_thread(work):
    """Each early exit logs the start and the shutdown line and returns its own code."""
    log = os.path.join(work, "log")
    missing_dir = os.path.join(work, "nodir")
    cases = [
        (["-h"], 0, ""),
        (["-u"], 0, ""),
        (["-x"], 6, "ERROR, Unrecognized option: -x\n\n"),
        (["-c", work], 1, "Failed to load configuration"),
        (["-r", os.path.join(missing_dir, "log")], 6, "ERROR, Cannot write to log file"),
    ]
    for args, code, stderr_text in cases:
        open(log, "w").close()
        r = "-r" in args
        proc = run_daemon(([] if r else ["-r", log]) + args)
        rc, out, err = finish(proc)
        assert rc == code, (args, rc, err)
        assert stderr_text in err, (args, err)
        if not r:
            text = read(log)
            assert START_LINE.search(text), (args, text)
            assert SHUTDOWN_LINE.search(text), (args, text)


def config(work, text=""):
    # Port 0: tests run in parallel and must not fight over the default port.
    path = os.path.join(work, "config.ini")
    with open(path, "w") as f:
        f.write("TCPPort=0\n" + text)
    return path


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_foreground_run_stops_on_signal_and_saves(work, sig):
    root = fake_linux_root(work)
    log = os.path.join(work, "log")
    cfg = config(work, "ServerName=Bench\nno equals sign here\n")
    original = read(cfg)
    proc = run_daemon(["-c", cfg, "-r", log], {"TL_TEST_HOST_ROOT": root.path},
                      binary=FAKEROOT_DAEMON)
    wait_for(lambda: _stdout_ready(proc) or proc.poll() is not None, what="running line")
    proc.send_signal(sig)
    rc, out, err = finish(proc)
    assert rc == 0, err
    assert out == RUNNING_LINE + "Stopping...\n"
    assert SHUTDOWN_LINE.search(read(log))
    # nothing changed, so the file is left as it was
    assert read(cfg) == original


def _stdout_ready(proc):
    # The running line is on stdout; peek without consuming by using the pipe's readiness.
    import select
    r, _, _ = select.select([proc.stdout], [], [], 0)
    return bool(r)


def test_no_serial_exits_9(work):
    root = FakeRoot(work)  # no network interface, no DMI: nothing to take a serial from
    root.usb_node(0o666)
    log = os.path.join(work, "log")
    proc = run_daemon(["-c", config(work), "-r", log], {"TL_TEST_HOST_ROOT": root.path},
                      binary=FAKEROOT_DAEMON)
    rc, out, err = finish(proc)
    assert rc == 9
    assert err == "Failed to load serial number"
    assert "LOG_ERR     Failed to load serial number" in read(log)
    assert SHUTDOWN_LINE.search(read(log))


def test_permission_denied_for_unprivileged_user(work):
    log = os.path.join(work, "log")
    open(log, "w").close()
    os.chmod(log, 0o666)
    cfg_dir = os.path.join(work, "cfg")
    os.makedirs(cfg_dir)
    os.chmod(cfg_dir, 0o777)
    config(cfg_dir)
    for mode, code in [(None, 2), (0o640, 2), (0o666, None)]:
        root = FakeRoot(os.path.join(work, f"r{mode}"))
        root.mac("eth0", "02:00:00:00:00:07")
        if mode is not None:
            root.usb_node(mode)
        proc = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", FAKEROOT_DAEMON,
             "-c", os.path.join(cfg_dir, "config.ini"), "-r", log],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, TL_TEST_HOST_ROOT=root.path))
        if code is None:
            # others may read and write the node: the check passes and the daemon runs
            wait_for(lambda: _stdout_ready(proc) or proc.poll() is not None,
                     what="daemon running")
            assert proc.poll() is None, proc.communicate()
            proc.send_signal(signal.SIGTERM)
            rc, out, err = finish(proc)
            assert rc == 0, err
        else:
            rc, out, err = finish(proc)
            assert rc == code, err
            assert err == "Permission denied, did you run with sudo?\n"


def notify_socket(work):
    path = os.path.join(work, "notify.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.settimeout(30)
    return s, path


def test_readynas_daemonised_run_notifies_and_stops(work):
    root = FakeRoot(work)
    root.readynas("RN0123456789")
    root.usb_node(0o666)
    sock, path = notify_socket(work)
    log = os.path.join(work, "log")
    proc = run_daemon(["-b", "-c", config(work), "-r", log],
                      {"TL_TEST_HOST_ROOT": root.path, "NOTIFY_SOCKET": path},
                      binary=FAKEROOT_DAEMON)
    rc, out, err = finish(proc)
    assert rc == 0, err  # the parent returns at once
    assert out == ""
    datagram = sock.recv(4096).decode()
    m = re.fullmatch(r"STATUS=Successfully started\nREADY=1\nMAINPID=(\d+)", datagram)
    assert m, datagram
    pid = int(m.group(1))
    assert pid != proc.pid
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: SHUTDOWN_LINE.search(read(log)), what="shutdown line")
    wait_for(lambda: not os.path.exists(f"/proc/{pid}") or
             read(f"/proc/{pid}/stat").split()[2] == "Z", what="daemon exit")
    sock.close()


def test_readynas_permission_status(work):
    root = FakeRoot(work)
    root.readynas("RN0123456789")
    sock, path = notify_socket(work)
    log = os.path.join(work, "log")
    open(log, "w").close()
    os.chmod(log, 0o666)
    os.chmod(path, 0o777)
    proc = subprocess.Popen(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", FAKEROOT_DAEMON,
         "-c", os.path.join(work, "none.ini"), "-r", log],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, TL_TEST_HOST_ROOT=root.path, NOTIFY_SOCKET=path))
    rc, out, err = finish(proc)
    assert rc == 2
    assert sock.recv(4096) == b"STATUS=Permission denied\nERRNO=1"


@pytest.mark.parametrize("attach, before, during, after", [
    ("0", "1", "0", "1"),   # saved, cleared, restored
    ("1", "1", "1", "1"),   # left alone throughout
    (None, "1", "1", "1"),  # the platform default on a plain Linux box is "1"
])
def test_drivers_autoprobe_saved_and_restored(work, attach, before, during, after):
    root = fake_linux_root(work, autoprobe=before)
    autoprobe = os.path.join(root.path, "sys/bus/usb/drivers_autoprobe")
    log = os.path.join(work, "log")
    text = f"AutoAttachToKernel={attach}\n" if attach is not None else ""
    proc = run_daemon(["-c", config(work, text), "-r", log], {"TL_TEST_HOST_ROOT": root.path},
                      binary=FAKEROOT_DAEMON)
    wait_for(lambda: _stdout_ready(proc) or proc.poll() is not None, what="daemon running")
    assert proc.poll() is None, proc.communicate()
    assert read(autoprobe) == during
    proc.send_signal(signal.SIGTERM)
    rc, out, err = finish(proc)
    assert rc == 0, err
    assert read(autoprobe) == after


def test_drivers_autoprobe_missing_exits_5(work):
    root = fake_linux_root(work)  # no /sys/bus/usb at all
    log = os.path.join(work, "log")
    proc = run_daemon(["-c", config(work, "AutoAttachToKernel=0\n"), "-r", log],
                      {"TL_TEST_HOST_ROOT": root.path}, binary=FAKEROOT_DAEMON)
    rc, out, err = finish(proc)
    assert rc == 5
    assert ("Error 2 opening auto_probe to obtain the current value. Do you have usb support "
            "in your kernel?") in read(log)
    assert SHUTDOWN_LINE.search(read(log))


@pytest.mark.parametrize("attach", ["0", "1"])
def test_listener_that_cannot_start_exits_5_and_restores_autoprobe(work, attach):
    root = fake_linux_root(work, autoprobe="1")
    autoprobe = os.path.join(root.path, "sys/bus/usb/drivers_autoprobe")
    busy = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    busy.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    busy.bind(("::", 0))
    busy.listen(1)
    log = os.path.join(work, "log")
    cfg = os.path.join(work, "busy.ini")
    with open(cfg, "w") as f:
        f.write(f"TCPPort={busy.getsockname()[1]}\nAutoAttachToKernel={attach}\n")
    proc = run_daemon(["-c", cfg, "-r", log], {"TL_TEST_HOST_ROOT": root.path},
                      binary=FAKEROOT_DAEMON)
    rc, out, err = finish(proc)
    busy.close()
    assert rc == 5, err
    assert "LOG_ERR     Error starting server" in read(log)
    assert read(autoprobe) == "1"
    assert SHUTDOWN_LINE.search(read(log))
