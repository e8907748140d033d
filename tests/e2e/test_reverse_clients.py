"""Reverse connections: the daemon dials listeners played here by Python, in
plain TCP and with TLS (the daemon takes the server role); and the requests
that add, remove and list those hosts."""

import re
import socket
import ssl
import tempfile
import time

import pytest

import tlclient as tl
from tldaemon import Daemon, slow_factor
from tls_certs import Certificates

SLOW = slow_factor()
WAIT = 30.0 * SLOW


class Listener:
    """A loopback listener that plays the client side of reverse connections."""

    def __init__(self, backlog=8):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=WAIT):
        self.sock.settimeout(timeout)
        try:
            conn, _ = self.sock.accept()
        except socket.timeout:
            return None
        conn.settimeout(None)
        return conn

    def close(self):
        self.sock.close()


@pytest.fixture
def listener():
    l = Listener()
    yield l
    l.close()


def full_listener():
    """A listener whose backlog is full: a further connect is never answered."""
    l = Listener(backlog=0)
    fillers = []
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", l.port))
        fillers.append(s)
    time.sleep(0.2)
    return l, fillers


def served(client):
    """The connection the daemon opened is served like any other."""
    reply = client.hello("reverse")
    assert reply.major == 4
    client.echo_roundtrip(timeout=WAIT)


FAST = {"ReverseClientsRetryPeriod": "1"}


@pytest.mark.parametrize("entry", ["127.0.0.1:{port}", "127.0.0.1"])
def test_plain_reverse_connection(listener, entry):
    config = dict(FAST, ReverseClients=entry.format(port=listener.port),
                  ReverseClientsPort=listener.port)
    with Daemon(config) as d:
        conn = listener.accept()
        assert conn is not None, d.output()
        c = tl.Client("", 0, sock=conn, auto_keepalive=True)
        served(c)
        line = d.wait_log(r" connected as connection \d+ ")[0]
        assert line.startswith("127.0.0.1 connected as connection ")
        assert line.endswith("(Reverse TCP)")
        # already connected: later passes leave it alone
        assert listener.accept(timeout=3) is None
        c.close()


def test_reconnects_after_the_client_is_removed(listener):
    config = dict(FAST, ReverseClients="127.0.0.1:%d" % listener.port,
                  PingInterval="1", PingTimeout="2")
    with Daemon(config) as d:
        first = listener.accept()
        assert first is not None
        c = tl.Client("", 0, sock=first, auto_keepalive=True)
        served(c)
        c.close()
        d.wait_log(r"^Connection \d+ successfully removed \(reason:timeout\)$")
        second = listener.accept()
        assert second is not None, "reconnected on a later pass"
        c = tl.Client("", 0, sock=second, auto_keepalive=True)
        served(c)
        c.close()


def test_resolver_failure_is_a_warning_per_entry(listener):
    config = dict(FAST, ReverseClients=" 127.0.0.1,127.0.0.1:%d"
                  % listener.port)
    with Daemon(config) as d:
        conn = listener.accept()
        assert conn is not None, "the next entry is still tried"
        d.wait_log(r"^Error '.*' \(-?\d+\) calling getaddrinfo for reverse "
                   r"client  127.0.0.1:7573$", level="LOG_WARNING")
        conn.close()


def test_unanswered_host_costs_its_connect_limit_and_not_shutdown(listener):
    full, fillers = full_listener()
    try:
        unanswered = "127.0.0.1:%d" % full.port
        # after the first pass every pass would wait 9 x 4 seconds
        config = dict(FAST, ReverseClients=",".join(
            [unanswered, "127.0.0.1:%d" % listener.port] + [unanswered] * 8))
        d = Daemon(config)
        d.start()
        try:
            started = time.monotonic()
            conn = listener.accept()
            assert conn is not None, d.output()
            took = time.monotonic() - started
            assert 3 <= took < 4 + 10 * SLOW, took
            conn.close()
            # SIGTERM while the connector waits on the unanswered host again
            time.sleep(1.5)
            stopping = time.monotonic()
            assert d.stop(timeout=20) == 0
            assert time.monotonic() - stopping < 15
        finally:
            d.kill()
            d.cleanup()
    finally:
        for s in fillers:
            s.close()
        full.close()


@pytest.fixture(scope="module")
def certs():
    with tempfile.TemporaryDirectory(prefix="tlusbd-certs-") as d:
        yield Certificates(d)


def tls_wrap(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(certs.ca)
    return ctx.wrap_socket


def test_tls_reverse_connection(listener, certs):
    config = dict(FAST, SSLCert=certs.server_pem, SSLPort="0",
                  SSLReverseClients="127.0.0.1",
                  SSLReverseClientsPort=listener.port)
    with Daemon(config) as d:
        conn = listener.accept()
        assert conn is not None, d.output()
        c = tl.Client("", 0, sock=conn, wrap=tls_wrap(certs), reader=False,
                      timeout=WAIT)
        c.send(tl.echo((9, 9, 9, 9, 9)))
        while True:
            msg = c.read_message()
            if msg.type == tl.MSG_ECHO_REPLY:
                break
        assert msg.tags == (9, 9, 9, 9, 9)
        line = d.wait_log(r" connected as connection \d+ ")[0]
        assert line.endswith("(Reverse TCP SSL with no Client Certificate)")
        c.close()


def test_tls_reverse_peer_that_never_speaks_tls_does_not_block_shutdown(
        listener, certs):
    config = dict(FAST, SSLCert=certs.server_pem, SSLPort="0",
                  SSLReverseClients="127.0.0.1:%d" % listener.port)
    d = Daemon(config)
    d.start()
    try:
        conn = listener.accept()
        assert conn is not None
        time.sleep(0.5)  # the daemon now waits for a TLS hello
        stopping = time.monotonic()
        assert d.stop(timeout=20) == 0
        # waiting for the peer would take the 10 s handshake deadline
        assert time.monotonic() - stopping < 9
        conn.close()
    finally:
        d.kill()
        d.cleanup()


# ------------------------------------------------------------ requests

ADMIN = {"RemoteAdmin": "1", "ReverseClientsRetryPeriod": "255"}


def listed(client):
    client.send(tl.Message(tl.MSG_LIST_REVERSE_CLIENTS))
    msg = client.expect(tl.MSG_REVERSE_CLIENTS, WAIT)
    assert msg.payload.endswith(b"\0")
    return msg.payload[:-1].decode()


def edit(client, type_, host):
    client.send(tl.reverse_client_request(type_, host))


ADD, REMOVE = tl.MSG_ADD_REVERSE_CLIENT, tl.MSG_REMOVE_REVERSE_CLIENT


def test_list_with_the_key_missing_is_one_nul():
    with Daemon(ADMIN) as d, d.connect() as c:
        c.send(tl.Message(tl.MSG_LIST_REVERSE_CLIENTS))
        assert c.expect(tl.MSG_REVERSE_CLIENTS, WAIT).payload == b"\0"


def test_add_remove_and_list_edit_whole_entries():
    steps = [
        (ADD, "lab-pc", "lab-pc:7573"),
        (ADD, "lab-pc:9000", "lab-pc:7573"),
        (ADD, "xa.b", "lab-pc:7573,xa.b:7573"),
        (ADD, "a.b", "lab-pc:7573,xa.b:7573,a.b:7573"),
        (ADD, "a.b", "lab-pc:7573,xa.b:7573,a.b:7573"),
        (REMOVE, "xa.b", "lab-pc:7573,a.b:7573"),
        (ADD, "xa.b", "lab-pc:7573,a.b:7573,xa.b:7573"),
        (REMOVE, "a.b:1", "lab-pc:7573,xa.b:7573"),
        (REMOVE, "nothere", "lab-pc:7573,xa.b:7573"),
        (REMOVE, "lab-pc", "xa.b:7573"),
        (REMOVE, "xa.b", ""),
        (ADD, "fe80::1", "fe80::7573"),
    ]
    with Daemon(ADMIN) as d:
        with d.connect() as c:
            for type_, host, expected in steps:
                edit(c, type_, host)
                assert listed(c) == expected, (type_, host)
        d.stop()
        assert "ReverseClients=fe80::7573\n" in d.config_text()


def test_tls_run_edits_the_tls_list():
    with tempfile.TemporaryDirectory() as t:
        certs = Certificates(t)
        config = dict(ADMIN, SSLCert=certs.server_pem, SSLPort="0",
                      ReverseClients="plain:1")
        with Daemon(config) as d:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            c = tl.Client(d.host, d.port, reader=False, wrap=ctx.wrap_socket,
                          timeout=WAIT)
            edit(c, ADD, "lab-pc")
            c.send(tl.Message(tl.MSG_LIST_REVERSE_CLIENTS))
            while True:
                msg = c.read_message()
                if msg.type == tl.MSG_REVERSE_CLIENTS:
                    break
            assert msg.payload == b"lab-pc:7572\0"
            c.close()
            d.stop()
            assert "SSLReverseClients=lab-pc:7572\n" in d.config_text()
            assert "ReverseClients=plain:1\n" in d.config_text()


@pytest.mark.parametrize("host", [
    "a b", "a,b", "${HOME}", "ho\rst", "ho\nst", "x" * 250,
])
def test_hosts_that_cannot_be_stored_are_refused(host):
    with Daemon(ADMIN) as d, d.connect() as c:
        since = d.mark()
        edit(c, ADD, host)
        assert listed(c) == ""
        assert d.find(r"^Warning, connection \d+ sent a reverse client host ",
                      since=since, level="LOG_WARNING")


def test_edits_need_remote_admin():
    with Daemon({"ReverseClients": "keep:1",
                 "ReverseClientsRetryPeriod": "255"}) as d, d.connect() as c:
        since = d.mark()
        edit(c, ADD, "lab-pc")
        edit(c, REMOVE, "keep:1")
        assert listed(c) == "keep:1"
        assert len(d.find(r"which needs RemoteAdmin; dropped$", since=since,
                          level="LOG_WARNING")) == 2


@pytest.mark.parametrize("status,changes", [("0", False), ("1", True),
                                            ("2", False)])
def test_event_commands_decide(status, changes):
    config = dict(ADMIN, ReverseClients="old:7573",
                  OnAddReverseClient="exit %s" % status,
                  OnRemoveReverseClient="exit %s" % status)
    with Daemon(config) as d, d.connect() as c:
        edit(c, ADD, "new")
        assert listed(c) == ("old:7573,new:7573" if changes else "old:7573")
        edit(c, REMOVE, "old")
        assert listed(c) == ("new:7573" if changes else "old:7573")


def test_retry_period_of_zero_still_pauses():
    # 256 keeps only its low 8 bits: 0; an entry too long for a host marks
    # each pass without asking any resolver
    with Daemon({"ReverseClientsRetryPeriod": "256",
                 "ReverseClients": "h" * 255}) as d:
        pattern = r"^Warning, reverse client entry h{255} is too long; skipped$"
        first = len(d.wait_log(pattern, level="LOG_WARNING"))
        time.sleep(3)
        passes = len(d.find(pattern, level="LOG_WARNING")) - first
        assert 1 <= passes <= 4, passes
