"""linkseal and clients that connect and never speak: they wait for their
first bytes without a handshake slot, are closed at the handshake deadline,
and the oldest of them make room when the connection count is full, so real
TLS clients are served at once however many silent ones there are."""

import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

import tlclient as tl
from linkseal_run import Backend, Certificates, front, client_context, \
    tls_connect, wait_factor
from tldaemon import Daemon

PEER = r"127\.0\.0\.1:\d+"
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                       "support")
DROPPING = (r"^connection limit %d reached \u2014 dropping the connections not "
            r"yet answered that have waited longest$")
# A real client's handshake and hello/echo take some tens of milliseconds
# (at most about a tenth of a second on a loaded machine, three times that
# under the sanitizers); silent clients must not add to that.
SERVED_WITHIN = 1.0
RUN = 30.0


@pytest.fixture(scope="module")
def certs():
    d = tempfile.mkdtemp(prefix="ls-certs-")
    yield Certificates(d)
    shutil.rmtree(d, ignore_errors=True)


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def hello_and_echo(port):
    """Seconds for a TLS handshake, hello and echo through to tlusbd."""
    start = time.monotonic()
    c = tl.Client("127.0.0.1", port, timeout=10, reader=False,
                  wrap=client_context().wrap_socket)
    try:
        c.sock.settimeout(10)
        c.send(tl.hello("behind-silent-ones"))
        while c.read_message().type != tl.MSG_HELLO_REPLY:
            pass
        tags = (1, 2, 3, 4, 5)
        c.send(tl.echo(tags))
        while True:
            m = c.read_message()
            if m.type == tl.MSG_ECHO_REPLY:
                assert m.tags == tags
                break
    finally:
        c.close()
    return time.monotonic() - start


def test_silent_clients_never_delay_a_real_one(tmp_path, certs):
    """256 silent clients (the default connection count), renewed whenever
    linkseal closes one, while real clients come and go for 30 s: longer
    than the handshake deadline, which a slot held by a silent client would
    add to a real one's wait."""
    with Daemon({"SkylatchId": "", "SkylatchPin": ""}) as daemon, \
            front(tmp_path, certs, "127.0.0.1:%d" % daemon.port) as ls:
        idle_files = open_files(ls.pid)
        assert hello_and_echo(ls.port) < SERVED_WITHIN * wait_factor()
        silent = subprocess.Popen(
            [sys.executable, os.path.join(SUPPORT, "silent_clients.py"),
             str(ls.port), "256", str(RUN + 60 * wait_factor())],
            stdout=subprocess.PIPE, text=True)
        try:
            assert silent.stdout.readline() == "ready\n"
            deadline = time.monotonic() + 30 * wait_factor()
            while open_files(ls.pid) < idle_files + 256:
                assert time.monotonic() < deadline, open_files(ls.pid)
                time.sleep(0.02)
            times = []
            end = time.monotonic() + RUN
            while time.monotonic() < end:
                try:
                    times.append(hello_and_echo(ls.port))
                except (OSError, tl.Closed) as e:
                    pytest.fail("client %d: %r after %s\n%s"
                                % (len(times) + 1, e, times, ls.text()))
                assert times[-1] < SERVED_WITHIN * wait_factor(), times
                time.sleep(0.2)
        finally:
            silent.kill()
            silent.wait()
        assert len(times) >= 20, times
        assert ls.find(DROPPING % 256)
        assert not ls.find(r"refusing$")


def is_closed(sock, timeout):
    readable, _, _ = select.select([sock], [], [], timeout)
    return bool(readable) and sock.recv(10) == b""


def test_the_oldest_silent_connections_make_room(tmp_path, certs):
    """A full count closes the oldest silent connections for new clients,
    with one line for each run of such closings."""
    with Backend() as backend, \
            front(tmp_path, certs, backend.address,
                  max_connections="4") as ls:
        idle_threads = threads(ls.pid)
        silent = [socket.create_connection(("127.0.0.1", ls.port))
                  for _ in range(7)]
        wait = 30 * wait_factor()
        for s in silent[:3]:
            assert is_closed(s, wait)
        for s in silent[3:]:
            assert not is_closed(s, 0)
        # A real client makes room too, and is served.
        with tls_connect(ls.port) as real:
            real.sendall(b"in at once")
            assert real.recv(100) == b"in at once"
        assert is_closed(silent[3], wait)
        ls.wait_log(PEER + r": closed$")
        deadline = time.monotonic() + wait
        while threads(ls.pid) > idle_threads:  # its count is given back before it ends
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert len(ls.find(DROPPING % 4)) == 1, ls.text()

        # The fourth place is free: a client gets in without a closing,
        # which ends the run; the next closing starts a new one.
        silent += [socket.create_connection(("127.0.0.1", ls.port))
                   for _ in range(2)]
        assert is_closed(silent[4], wait)
        for s in silent[5:]:
            assert not is_closed(s, 0)
        assert len(ls.find(DROPPING % 4)) == 2, ls.text()
        assert not ls.find(r"refusing$")
        for s in silent:
            s.close()
