"""TLS clients that send the first bytes of a ClientHello and then stall,
reconnecting whenever they are closed, past every bound (handshake slots,
linkseal's connection count, tlusbd's waiting set): a handshake that waits
for its peer holds no slot, and the closings at a bound take the stalled
ones, so a real client doing connect, handshake and hello back to back gets
through every round, both through linkseal and on tlusbd's own listener.
Past tlusbd's bound also clients that send a whole ClientHello, read the
answer and stall: each costs a full first pass, and the real client, back
from its own first pass, is not the one closed for them."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import tlclient as tl
from linkseal_run import Certificates, front, tls_hello_round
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
