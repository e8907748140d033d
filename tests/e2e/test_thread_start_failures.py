"""The real tlusbd when a thread cannot be started, as at a pids bound: a preloaded shim fails
the N-th thread start of the process, for every N over start-up and the first clients, plain
and with TLS. Start-up then either ends with a start-up exit code and an error line, or the
daemon serves its clients; it never dies of a signal. A TLS listener whose handshake workers
could not start serves once threads can be had again."""

import os
import re
import ssl
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import tlclient as tl
from private_network import enter_private_network
from tldaemon import RUNNING_TEXT, TIMEOUT, Daemon, slow_factor, wait_until
from tls_certs import Certificates

SLOW = slow_factor()
WAIT = 30.0 * SLOW
FAULTS = os.environ.get("TL_THREAD_FAULTS", "")
INJECTED = re.compile(r"^failing thread start (\d+)$", re.M)
# EAGAIN's number, as the daemon's error lines give it.
EAGAIN_LINE = r"\b[Ee]rror 11\b"
# A named thread that cannot start says so in one form, with the errno's own text.
NAMED_START = re.compile(r"^Failed to create ")
NAMED_START_LINE = re.compile(r"^Failed to create \w+( for device \d+)? due to error 11 "
                              r"\(Resource temporarily unavailable\)$")
# Initialisation failed (9); a service could not start (5).
START_FAILURE_EXITS = (5, 9)
CLIENTS = 3
# Far past the starts of start-up and three clients.
LAST_START = 64
SIDE_BY_SIDE = 4
DEATH_MARKS = ("terminate called", "caught signal", "Sanitizer")

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not FAULTS,
                                reason="needs root and the thread-fault shim (TL_THREAD_FAULTS)")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    """The built-in mDNS responder runs (its watcher is one of the thread starts): its
    multicast stays in this test process's own network."""
    enter_private_network()


@pytest.fixture(scope="module")
def certs():
    with tempfile.TemporaryDirectory(prefix="tlusbd-certs-") as d:
        yield Certificates(d)


def faulty_daemon(kind, certs, **faults):
    config = {"UseAVAHI": "1", "UseAVAHIServiceFile": "0"}
    if kind == "tls":
        config.update({"SSLCert": certs.server_pem, "SSLPort": "0"})
    env = {"LD_PRELOAD": FAULTS, **faults}
    asan = os.environ.get("ASAN_OPTIONS", "")
    # The shim comes before the sanitizer's runtime in the load order.
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return Daemon(config, env=env)


def client_context(kind, certs):
    if kind != "tls":
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(certs.ca)
    return ctx


def says_hello(d, ctx):
    """Whether the daemon answers a hello (TLS: after the handshake)."""
    try:
        c = tl.Client(d.host, d.port, timeout=WAIT, reader=False,
                      wrap=ctx.wrap_socket if ctx else None)
    except OSError:
        return False
    try:
        c.sock.settimeout(WAIT)
        c.send(tl.hello("thread-faults"))
        while c.read_message().type != tl.MSG_HELLO_REPLY:
            pass
        return True
    except (OSError, tl.Closed, tl.ProtocolError):
        return False
    finally:
        c.close()


def failed_starts(d):
    return [int(n) for n in INJECTED.findall(d.read(d.stderr_path))]


def start_up_ended(d):
    return RUNNING_TEXT.decode() in d.read(d.stdout_path) or not d.alive()


def check_named_starts(d):
    for line in d.find(NAMED_START.pattern):
        assert NAMED_START_LINE.match(line), line


def check_no_death(d):
    err = d.read(d.stderr_path)
    for mark in DEATH_MARKS:
        assert mark not in err, "the daemon died:\n" + d.output()


def run_with_failing_start(kind, certs, nth):
    """Runs the daemon with its nth thread start failing and has three clients say hello one
    after another; the starts the shim failed."""
    d = faulty_daemon(kind, certs, TL_FAIL_THREAD_START=str(nth))
    try:
        try:
            d.start()
        except RuntimeError:
            pass  # start-up ended before the daemon listened
        wait_until(lambda: start_up_ended(d), TIMEOUT * SLOW, "start-up ended")
        if not d.alive():
            check_no_death(d)
            assert d.proc.returncode in START_FAILURE_EXITS, d.output()
            assert failed_starts(d) == [nth]
            # The thread that could not start is named in an error line.
            assert d.find(EAGAIN_LINE, level="LOG_ERR"), d.output()
            check_named_starts(d)
            return failed_starts(d)
        ctx = client_context(kind, certs)
        for i in range(CLIENTS):
            before = len(failed_starts(d))
            # A client whose own thread could not start is refused; every other one is served.
            assert says_hello(d, ctx) or len(failed_starts(d)) > before, (
                "client %d of start %d not served\n%s" % (i, nth, d.output()))
        # Read once the daemon is gone: a client's last threads may start after its hello is
        # answered, and even after it has closed.
        d.stop()
        hit = failed_starts(d)
        if hit:
            assert d.find(EAGAIN_LINE, level="LOG_ERR"), d.output()
        check_named_starts(d)
        return hit
    finally:
        d.kill()
        check_no_death(d)
        d.cleanup()


@pytest.mark.parametrize("kind", ["plain", "tls"])
def test_each_thread_start_that_fails_ends_start_up_or_leaves_the_daemon_serving(kind, certs):
    hit = []
    # A few daemons side by side: each stop waits out the threads' one-second polls.
    with ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        for first in range(1, LAST_START + 1, SIDE_BY_SIDE):
            batch = range(first, min(first + SIDE_BY_SIDE, LAST_START + 1))
            failed = list(pool.map(lambda nth: run_with_failing_start(kind, certs, nth), batch))
            hit += [start for starts in failed for start in starts]
            if not all(failed):
                break  # past every start of start-up and the clients
    assert hit, "the shim failed no thread start"
    assert hit == list(range(1, len(hit) + 1))
    assert len(hit) < LAST_START, "thread starts never ran out"


def test_a_tls_listener_whose_workers_could_not_start_serves_once_threads_can_be_had(
        certs, tmp_path):
    gate = tmp_path / "no-threads"
    gate.write_text("")
    ctx = client_context("tls", certs)
    with faulty_daemon("tls", certs, TL_FAIL_THREAD_STARTS_WHILE=str(gate)) as d:
        shortage = r"^Error 11 creating a handshake thread, "
        d.wait_log(shortage, level="LOG_ERR")
        # One client comes while no worker runs, the others after.
        early = []
        waiting = threading.Thread(target=lambda: early.append(says_hello(d, ctx)))
        waiting.start()
        gate.unlink()
        waiting.join()
        assert early == [True]
        for _ in range(CLIENTS - 1):
            assert says_hello(d, ctx)
        # Retried until the workers started, logged once.
        assert d.count(shortage) == 1
