"""TLS clients that send the first bytes of a ClientHello and then stall,
reconnecting whenever they are closed, past every bound (handshake slots,
linkseal's connection count, tlusbd's waiting set): a handshake that waits
for its peer holds no slot, and the closings at a bound take the stalled
ones, so a real client doing connect, handshake and hello back to back gets
through every round, both through linkseal and on tlusbd's own listener.
Past tlusbd's bound also clients that send a whole ClientHello, read the
answer and stall: each costs a full first pass, and the real client, back
from its own first pass, is not the one closed for them. A client whose
flights come late, as from across the internet, completes its handshake
among silent sockets that reconnect faster than its round trip, and peers
that feed their handshake a byte at a time below the bound never keep the
real client waiting for their deadline."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import tlclient as tl
from linkseal_run import Certificates, front, tls_far_handshake, tls_hello_round
from tldaemon import Daemon, descriptors, slow_factor

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                       "support")
WAIT = 30.0 * slow_factor()
RUN = 4.0
# Below the bounds, a round that waited for a slot held by a stalled handshake
# would wait for that one's deadline (10 s in tlusbd, 15 s in linkseal); a
# served one takes well under a second. Past a bound, closing the wrong
# connections shows as rounds closed or refused, and a round's time is left
# to the figures outside the tests: the churn of reconnecting stallers is as
# fast as the machine lets it be.
ROUND_WITHIN = 5.0
FEEDING_PROCESSES = 4


@pytest.fixture(scope="module")
def certs():
    d = tempfile.mkdtemp(prefix="stalled-certs-")
    yield Certificates(d)
    shutil.rmtree(d, ignore_errors=True)


@contextlib.contextmanager
def tls_front(kind, tmp_path, certs):
    """The TLS port a client reaches: tlusbd's own, or linkseal's before a
    plain tlusbd."""
    if kind == "tlusbd":
        with Daemon({"SSLCert": certs.path("server.pem"), "SSLPort": "0",
                     "SkylatchId": "", "SkylatchPin": ""}) as daemon:
            yield daemon.port, daemon
        return
    with Daemon({"SkylatchId": "", "SkylatchPin": ""}) as daemon, \
            front(tmp_path, certs, "127.0.0.1:%d" % daemon.port) as ls:
        yield ls.port, ls


def holders(port, count, seconds, kind):
    """Processes holding COUNT reconnecting peers of KIND, all connected. The
    drip-feeders are spread over a few processes, so that their bytes come
    about as fast as asked."""
    script, args, processes = {
        "silent": ("silent_clients.py", [], 1),
        "answered": ("stalled_clients.py", ["answered"], 1),
        "drip 5ms": ("drip_clients.py", ["0.005"], FEEDING_PROCESSES),
        "drip 10ms": ("drip_clients.py", ["0.01"], FEEDING_PROCESSES),
        "hello, drip 5ms": ("drip_clients.py", ["0.005", "hello"], FEEDING_PROCESSES),
        "hello, drip 10ms": ("drip_clients.py", ["0.01", "hello"], FEEDING_PROCESSES),
    }[kind]
    started = [subprocess.Popen(
        [sys.executable, os.path.join(SUPPORT, script), str(port),
         str(count // processes + (i < count % processes)), str(seconds)] + args,
        stdout=subprocess.PIPE, text=True) for i in range(processes)]
    for proc in started:
        assert proc.stdout.readline() == "ready\n"
    return started


def stop(started):
    for proc in started:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("kind,stallers,past_bound,staller_kind", [
    ("linkseal", 12, False, "partial"),   # more than its 8 handshake slots
    ("linkseal", 300, True, "partial"),   # past its 256 connections
    ("tlusbd", 80, False, "partial"),     # more than its 8 handshake workers
    ("tlusbd", 1100, True, "partial"),    # past its waiting set's 1024
    ("tlusbd", 1100, True, "answered"),
])
def test_stalled_handshakes_never_keep_a_client_out(tmp_path, certs, kind,
                                                    stallers, past_bound,
                                                    staller_kind):
    with descriptors(stallers + 200), tls_front(kind, tmp_path, certs) as (port, _):
        staller = subprocess.Popen(
            [sys.executable, os.path.join(SUPPORT, "stalled_clients.py"),
             str(port), str(stallers), str(RUN + 2 * WAIT), staller_kind],
            stdout=subprocess.PIPE, text=True)
        try:
            assert staller.stdout.readline() == "ready\n"
            times = []
            end = time.monotonic() + RUN
            while time.monotonic() < end:
                try:
                    times.append(tls_hello_round(port, "among-stalled-ones", WAIT))
                except (OSError, tl.Closed) as e:
                    pytest.fail("round %d: %r after %s" % (len(times) + 1, e, times))
                assert past_bound or times[-1] < ROUND_WITHIN, times
        finally:
            staller.kill()
            staller.wait()
        assert times


# Past the bound every accept closes a connection; a client between its
# flights is not the one, whether the others are silent and reconnect at once
# or answered and stalled.
@pytest.mark.parametrize("count,kind", [
    (1100, "silent"),
    (2000, "silent"),
    (1100, "answered"),
])
def test_a_far_client_completes_its_handshake_past_the_bound(count, kind, certs,
                                                           tmp_path):
    with descriptors(count + 200), tls_front("tlusbd", tmp_path, certs) as (port, _):
        holding = holders(port, count, 10 * WAIT, kind)
        try:
            for late in (0.5, 1.0, 0.5, 1.0):
                try:
                    tls_far_handshake(port, late, WAIT)
                except OSError as e:
                    pytest.fail("second flight %.1f s late: %r" % (late, e))
        finally:
            stop(holding)


# Below the bound nothing is closed for room, so until the drip-feeders reach
# their handshake deadline (10 s from their connect) the server closes none of
# them; a real client kept waiting behind their bytes reaches its own deadline
# first and is closed. Those that send a whole ClientHello first are fewer:
# each costs a full first pass before the drip begins. How long the rounds take
# is the benchmark's: on a loaded machine the feeders' own set-up takes most of
# their 10 s.
ROUNDS_AMONG_FEEDERS = 5


@pytest.mark.parametrize("count,kind", [
    (1000, "drip 5ms"),
    (1000, "drip 10ms"),
    (300, "hello, drip 5ms"),
    (300, "hello, drip 10ms"),
])
def test_drip_feeders_never_hold_a_client_back(count, kind, certs, tmp_path):
    with descriptors(count + 200), tls_front("tlusbd", tmp_path, certs) as (port, _):
        feeding = holders(port, count, 2 * WAIT, kind)
        try:
            for i in range(ROUNDS_AMONG_FEEDERS):
                try:
                    tls_hello_round(port, "among-drip-feeders", WAIT)
                except (OSError, tl.Closed) as e:
                    pytest.fail("round %d: %r" % (i + 1, e))
        finally:
            stop(feeding)
