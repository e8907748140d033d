"""Client texts in the daemon's log: whatever a client sends, each message stays one line and
control characters are written as escapes, so no client can forge lines or drive the
reader's terminal; and a client whose requests are refused one line each cannot grow the log
faster than a few lines of each kind a second; nor can peers whose TLS handshakes fail, however
many and however fast they reconnect."""

import os
import re
import tempfile
import time

import pytest

import failing_handshakes
import tlclient as tl
from tldaemon import Daemon, log_entries, slow_factor
from tls_certs import Certificates

WAIT = 30.0 * slow_factor()
FORGED = "Mon Jan  1 00:00:00 2024 LOG_ERR     forged"


def assert_whole_lines(text):
    entries = log_entries(text)  # every line is a whole log line
    assert not any(message == "forged" or message.startswith("forged")
                   for _, message in entries)
    assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", text)


def test_client_id_never_reaches_the_event_command_line():
    # The line names the configured command; the client's value stays out of the log.
    with Daemon({"onClientDisconnect": "true $CLIENT_ID$"}) as d:
        with d.connect() as c:
            c.hello("id\n" + FORGED, timeout=WAIT)
        line = d.wait_log(r"^onClientDisconnect ", level="LOG_INFO")[0]
        assert line == "onClientDisconnect 'true $CLIENT_ID$'", line
        text = d.log_text()
    assert_whole_lines(text)


def test_client_text_in_a_log_line_is_escaped():
    with Daemon({"RemoteAdmin": "1"}) as d:
        with d.connect() as c:
            c.hello("admin", timeout=WAIT)
            c.send(tl.custom_event("K\x1b[2Kred\x1b[0m\x7f="))
            line = d.wait_log(r"^Set custom event ", level="LOG_INFO")[0]
        assert line == 'Set custom event "K\\x1b[2Kred\\x1b[0m\\x7f="', line
        text = d.log_text()
    assert_whole_lines(text)


FLOOD = 4.0  # seconds of refused requests
GROWTH_BOUND = 64 * 1024  # log bytes a second one client may cause
REFUSED = {
    "ignore": (tl.ignore_device(0x1234, 0x5678, "a,b"),
               r"^Error, refused to ignore device 1234:5678: its serial holds a character "
               r"that cannot be stored$"),
    "remote admin": (tl.rename_server("flood"),
                     r"^Warning, connection \d+ sent a message of type %d, which needs "
                     r"RemoteAdmin; dropped$" % tl.MSG_RENAME_SERVER),
}


@pytest.mark.parametrize("kinds", [["ignore"], ["remote admin"], ["ignore", "remote admin"]])
def test_a_flood_of_refused_requests_grows_the_log_a_few_lines_a_second(kinds):
    """Each refused request is a line, or counted in the summary line a second that carries the
    last of them; the log grows by far less than 64 KiB a second."""
    chunk = b"".join(tl.encode_frame(REFUSED[kind][0]) for kind in kinds) * 200
    with Daemon({"RemoteAdmin": "0"}) as d:
        with d.connect() as c:
            c.hello("flood", timeout=WAIT)
            c.echo_roundtrip(WAIT)
            size = os.path.getsize(d.log_path)
            started = time.monotonic()
            rounds = 0
            while time.monotonic() - started < FLOOD:
                c.send_bytes(chunk)
                rounds += 1
            c.echo_roundtrip(WAIT)  # every request has been served
            seconds = time.monotonic() - started
            growth = (os.path.getsize(d.log_path) - size) / seconds
            print("%s: %d requests in %.2f s, the log grew %.0f bytes a second"
                  % ("+".join(kinds), rounds * 200 * len(kinds), seconds, growth))
            assert growth < GROWTH_BOUND
        for kind in kinds:
            pattern = REFUSED[kind][1]
            # The counts still open are written when the connection is removed.
            assert d.wait_count(pattern, rounds * 200) == rounds * 200
            assert d.find(r"^\d+ similar lines from connection \d+ left out, the last: "
                          + pattern[1:])


CROWD = 400
# Log bytes a second that the refused requests of all clients together may cause.
CROWD_BOUND = 100 * 1000
# Frames of each refused kind a client sends at a time.
CROWD_BATCH = 5


def test_refused_requests_of_many_clients_grow_the_log_less_than_100_kb_a_second():
    """Hundreds of clients, each a flood of refused requests: every request is a line or counted
    in a summary (its connection's, or the one count of all connections past their shared
    budget), and the log grows by less than 100 kB a second for all of them together."""
    kinds = ("ignore", "remote admin")
    either = "|".join("(?:%s)" % REFUSED[kind][1] for kind in kinds)
    chunk = b"".join(tl.encode_frame(REFUSED[kind][0]) for kind in kinds) * CROWD_BATCH
    with Daemon({"RemoteAdmin": "0"}) as d:
        clients = []
        try:
            for i in range(CROWD):
                clients.append(d.connect())
                clients[-1].hello("crowd-%d" % i, timeout=WAIT)
            size = os.path.getsize(d.log_path)
            since = d.mark()
            started = time.monotonic()
            rounds = 0
            while time.monotonic() - started < FLOOD:
                for c in clients:
                    c.send_bytes(chunk)
                rounds += 1
            for c in clients:
                c.echo_roundtrip(WAIT)  # every request has been served
            seconds = time.monotonic() - started
            growth = (os.path.getsize(d.log_path) - size) / seconds
            sent = rounds * CROWD * CROWD_BATCH * len(kinds)
            print("%d clients: %d requests in %.2f s, the log grew %.0f bytes a second"
                  % (CROWD, sent, seconds, growth))
            assert growth < CROWD_BOUND
            # Every count is written within about a second of its second's end, the clients
            # still connected.
            assert d.wait_count(either, sent, since=since) == sent
            assert d.find(r"^\d+ lines of any kind from any connection left out, the last: ",
                          since=since)
        finally:
            for c in clients:
                c.close()


def flood_of_refused_requests(d):
    """A client that sends refused requests for a while, then stays connected and silent;
    the pattern of their lines and how many."""
    c = d.connect()
    c.hello("flood", timeout=WAIT)
    message, pattern = REFUSED["remote admin"]
    chunk = tl.encode_frame(message) * 200
    started = time.monotonic()
    rounds = 0
    while time.monotonic() - started < FLOOD:
        c.send_bytes(chunk)
        rounds += 1
    c.echo_roundtrip(WAIT)
    return c, pattern, rounds * 200


def flood_of_failing_handshakes(d):
    connects, taken = failing_handshakes.flood(d.port, FAILING_PEERS, FLOOD, "garbage")
    # Each connection the daemon closed had its handshake fail.
    return None, HANDSHAKE_FAILED, taken


@pytest.mark.parametrize("flood", [flood_of_refused_requests, flood_of_failing_handshakes],
                         ids=["client", "handshakes"])
def test_the_last_count_of_a_flood_is_written_on_an_idle_daemon(certs, flood):
    """Once a flood has ended, its last second's count is written with nothing connecting or
    leaving, so a daemon killed a moment later has lost none of it: of a client that stays
    connected and silent, and of peers whose TLS handshakes failed."""
    config = {"RemoteAdmin": "0"}
    if flood is flood_of_failing_handshakes:
        config.update({"SSLCert": certs.server_pem, "SSLPort": "0"})
    with Daemon(config) as d:
        client, pattern, lines = flood(d)
        try:
            assert d.wait_count(pattern, lines) >= lines
            assert d.find(r"^\d+ similar lines (from connection \d+ )?left out, the last: "
                          + pattern[1:])
        finally:
            if client:
                client.close()


HANDSHAKE_FAILED = r"^Error -0x[0-9a-f]{4} during SSL handshake, "
FAILING_PEERS = 128
# Log bytes a second that the whole flood may cause, of any line.
FAILURES_BOUND = 100 * 1000


@pytest.fixture(scope="module")
def certs():
    with tempfile.TemporaryDirectory(prefix="tlusbd-certs-") as d:
        yield Certificates(d)


@pytest.mark.parametrize("kind", failing_handshakes.KINDS)
def test_failing_handshakes_grow_the_log_a_few_lines_a_second(certs, kind):
    """Peers that are no client yet, reconnecting as fast as their handshakes fail: each failure
    is a line, or counted in a summary that carries the last of them, and the whole log grows by
    far less than 100 kB a second."""
    with Daemon({"SSLCert": certs.server_pem, "SSLPort": "0"}) as d:
        size = os.path.getsize(d.log_path)
        started = time.monotonic()
        connects, taken = failing_handshakes.flood(d.port, FAILING_PEERS, FLOOD, kind)
        seconds = time.monotonic() - started
        growth = (os.path.getsize(d.log_path) - size) / seconds
        print("%s: %d connects (%d taken) in %.2f s, the log grew %.0f bytes a second"
              % (kind, connects, taken, seconds, growth))
        assert growth < FAILURES_BOUND
        d.stop()  # which writes the counts still held
        failures = d.count(HANDSHAKE_FAILED)
        print("%d handshake failures written or counted" % failures)
        assert taken <= failures <= connects
        assert d.find(r"^\d+ similar lines left out, the last: " + HANDSHAKE_FAILED[1:])
