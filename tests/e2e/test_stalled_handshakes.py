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
real client waiting for their deadline. Past the bound, a client whose
flight comes in pieces is not taken for a drip-feeder, and drip-feeders are
closed for room rather than keeping every new client in the backlog until
their deadline."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import tlclient as tl
from linkseal_run import (Certificates, front, tls_far_handshake, tls_hello_round,
                         tls_paced_handshake)
from tldaemon import Daemon, descriptors, slow_factor

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                       "support")
WAIT = 30.0 * slow_factor()
RUN = 4.0
# Below the bounds nothing is closed for room: a stalled handshake holds its
# slot until its deadline (10 s in tlusbd, 15 s in linkseal), which closes
# the stallers that connected together. A round that waited for a slot would
# be served only once they are closed; one served at once sees at most a few
# of them closed while it lasts. Past a bound, closing the wrong connections
# shows as rounds closed or refused, and a round's time is left to the
# figures outside the tests: the churn of reconnecting stallers is as fast as
# the machine lets it be.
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


def holders(port, count, seconds, kind, report=False):
    """Processes holding COUNT reconnecting peers of KIND, all connected. The
    drip-feeders are spread over a few processes, so that their bytes come
    about as fast as asked. With `report` each process writes a line for each
    connection the server closes (see closings())."""
    script, args, processes = {
        "silent": ("silent_clients.py", [], 1),
        "partial": ("stalled_clients.py", ["partial"], 1),
        "answered": ("stalled_clients.py", ["answered"], 1),
        "answered-rsa": ("stalled_clients.py", ["answered-rsa"], 1),
        "drip 5ms": ("drip_clients.py", ["0.005"], FEEDING_PROCESSES),
        "drip 10ms": ("drip_clients.py", ["0.01"], FEEDING_PROCESSES),
        "drip 20ms": ("drip_clients.py", ["0.02"], FEEDING_PROCESSES),
        "hello, drip 5ms": ("drip_clients.py", ["0.005", "hello"], FEEDING_PROCESSES),
        "hello, drip 10ms": ("drip_clients.py", ["0.01", "hello"], FEEDING_PROCESSES),
    }[kind]
    started = [subprocess.Popen(
        [sys.executable, os.path.join(SUPPORT, script), str(port),
         str(count // processes + (i < count % processes)), str(seconds)] + args
        + (["report"] if report else []),
        stdout=subprocess.PIPE) for i in range(processes)]
    for proc in started:
        assert proc.stdout.readline() == b"ready\n"
        os.set_blocking(proc.stdout.fileno(), False)
    return started


def closings(started):
    """Connections the server has closed on the processes started with
    `report` since the last call."""
    n = 0
    for proc in started:
        while True:
            try:
                chunk = os.read(proc.stdout.fileno(), 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            n += chunk.count(b"closed\n")
    return n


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
        stalling = holders(port, stallers, RUN + 2 * WAIT, staller_kind,
                           report=not past_bound)
        try:
            times = []
            end = time.monotonic() + RUN
            while time.monotonic() < end:
                closings(stalling)
                try:
                    times.append(tls_hello_round(port, "among-stalled-ones", WAIT))
                except (OSError, tl.Closed) as e:
                    pytest.fail("round %d: %r after %s" % (len(times) + 1, e, times))
                closed = closings(stalling)
                assert past_bound or closed < stallers // 2, (
                    "round %d was served once %d of %d stallers were closed" % (
                        len(times), closed, stallers))
        finally:
            stop(stalling)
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


# Below the bound nothing is closed for room: a drip-feeder is closed only at
# its handshake deadline (10 s from its connect). A real client kept waiting
# behind their bytes would be served only once most of them are closed; one
# served among them sees at most a few closed while its round lasts, however
# long the feeders took to get ready on a loaded machine. Those that send a
# whole ClientHello first are fewer: each costs a full first pass before the
# drip begins.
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


# Past the bound, among peers that stall after their ClientHello was
# answered (and peers that sent a byte of theirs, or nothing), a client whose
# second flight or ClientHello comes in two pieces, or whose ClientHello comes
# late, is not the one closed for room, nor kept from its next pass by their
# ClientHellos. Those answered with RSA key exchange cost the server no
# signature and come back as fast as they are closed; silent ones cost it
# nothing at all.
@pytest.mark.parametrize("kinds,split", [
    pytest.param([(1100, "answered")], (1, 10, 0.02), id="second flight, 1100 answered"),
    pytest.param([(1100, "answered")], (1, 10, 0.1), id="second flight 0.1 s, 1100 answered"),
    pytest.param([(1100, "answered")], (1, 10, 0.5), id="second flight 0.5 s, 1100 answered"),
    pytest.param([(1100, "answered")], (0, 60, 0.5), id="ClientHello, 1100 answered"),
    pytest.param([(1000, "answered"), (50, "partial")], (1, 10, 0.1),
                 id="second flight, 1000 answered and 50 partial"),
    pytest.param([(1000, "answered-rsa"), (50, "partial")], (0, 60, 0.02),
                 id="ClientHello, 1000 answered RSA and 50 partial"),
    pytest.param([(700, "answered-rsa"), (400, "silent")], (0, 0, 0.1),
                 id="ClientHello late, 700 answered RSA and 400 silent"),
    pytest.param([(2000, "silent")], (0, 0, 0.1), id="ClientHello late, 2000 silent"),
])
def test_a_flight_in_pieces_completes_its_handshake_past_the_bound(kinds, split, certs,
                                                                 tmp_path):
    with descriptors(sum(count for count, _ in kinds) + 200), \
            tls_front("tlusbd", tmp_path, certs) as (port, _):
        holding = [p for count, kind in kinds for p in holders(port, count, 10 * WAIT, kind)]
        try:
            for i in range(4):
                try:
                    tls_paced_handshake(port, WAIT, split=split)
                except OSError as e:
                    pytest.fail("handshake %d, flight %d as %d bytes and the rest %.2f s "
                                "later: %r" % ((i + 1,) + split + (e,)))
        finally:
            stop(holding)


# Drip-feeders past the bound are closed for room, and so let new clients
# in, long before their handshake deadline: the log says so before any
# handshake has run out of time.
@pytest.mark.parametrize("count,kind", [
    (1100, "drip 20ms"),
    (2000, "drip 20ms"),
    (2000, "drip 5ms"),
])
def test_drip_feeders_past_the_bound_are_closed_for_room(count, kind, certs, tmp_path):
    with descriptors(count + 200), tls_front("tlusbd", tmp_path, certs) as (port, daemon):
        feeding = holders(port, count, 10 * WAIT, kind)
        try:
            for i in range(3):
                try:
                    tls_hello_round(port, "past-drip-feeders", WAIT)
                except (OSError, tl.Closed) as e:
                    pytest.fail("round %d: %r" % (i + 1, e))
            messages = daemon.messages()
        finally:
            stop(feeding)
        overflow = [i for i, m in enumerate(messages) if "SSL connections are waiting" in m]
        timeout = [i for i, m in enumerate(messages) if "did not finish within" in m]
        assert overflow, messages[-20:]
        assert not timeout or overflow[0] < timeout[0], messages[overflow[0] - 5:][:20]
