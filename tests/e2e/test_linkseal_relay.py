"""linkseal's connections: back-pressure in both directions (no spinning,
nothing lost, no stall), half-close, local: backends, the connection limit,
the handshake slots and timeout, and transparent mode refused without the
capability."""

import hashlib
import os
import re
import shutil
import socket
import ssl
import tempfile
import threading
import time

import pytest

from linkseal_run import Backend, Certificates, LinkSeal, front, free_port, \
    is_root, pattern_bytes, recv_all, tls_connect, wait_factor

PEER = r"127\.0\.0\.1:\d+"
BULK = 20 * 1000 * 1000
PAUSE = 2.0
# Even a slow build moving nothing for the pause uses next to no processor
# time; a loop that spins uses all of it.
IDLE_CPU = 0.3


@pytest.fixture(scope="module")
def certs():
    d = tempfile.mkdtemp(prefix="ls-certs-")
    yield Certificates(d)
    shutil.rmtree(d, ignore_errors=True)


def idle_cpu_during_pause(ls):
    """linkseal's processor time over most of the pause."""
    time.sleep(PAUSE / 4)
    before = ls.cpu_seconds()
    time.sleep(PAUSE * 3 / 4)
    return ls.cpu_seconds() - before


def test_backend_to_slow_client(tmp_path, certs):
    data = pattern_bytes(BULK, seed=1)

    def send_bulk(conn, peer):
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        conn.recv(1)

    with Backend(serve=send_bulk) as backend, \
            front(tmp_path, certs, backend.address) as ls:
        with tls_connect(ls.port) as s:
            assert backend.accepted.acquire(timeout=60 * wait_factor())
            cpu = idle_cpu_during_pause(ls)
            start = time.monotonic()
            got = recv_all(s)
            took = time.monotonic() - start
        assert cpu < IDLE_CPU * wait_factor(), "spun for %.2fs" % cpu
        assert len(got) == len(data) and got == data
        # Far below the relay's 30 s idle wait that a lost write-want hits.
        assert took < 20, took
        ls.wait_log(PEER + r": closed$")


def test_client_to_slow_backend(tmp_path, certs):
    data = pattern_bytes(BULK, seed=2)
    release = threading.Event()

    def read_late(conn, peer):
        release.wait(60)
        got = b""
        while len(got) < BULK:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        conn.sendall(hashlib.sha256(got).hexdigest().encode())
        conn.shutdown(socket.SHUT_WR)

    with Backend(serve=read_late) as backend, \
            front(tmp_path, certs, backend.address) as ls:
        with tls_connect(ls.port) as s:
            sender = threading.Thread(target=s.sendall, args=(data,))
            sender.start()
            assert backend.accepted.acquire(timeout=60 * wait_factor())
            cpu = idle_cpu_during_pause(ls)
            release.set()
            sender.join(60 * wait_factor())
            assert not sender.is_alive()
            s.settimeout(60 * wait_factor())
            digest = recv_all(s)
        assert cpu < IDLE_CPU * wait_factor(), "spun for %.2fs" % cpu
        assert digest == hashlib.sha256(data).hexdigest().encode()


class BioClient:
    """A TLS client over memory BIOs, so that it can send its close-notify
    and go on reading."""

    def __init__(self, port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(60 * wait_factor())
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing)
        self._drive(self.tls.do_handshake)

    def _flush(self):
        pending = self.outgoing.read()
        if pending:
            self.sock.sendall(pending)

    def _drive(self, step):
        while True:
            try:
                result = step()
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                chunk = self.sock.recv(65536)
                if not chunk:
                    self.incoming.write_eof()
                else:
                    self.incoming.write(chunk)

    def send(self, data):
        self.tls.write(data)
        self._flush()

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()

    def read_to_end(self):
        out = b""
        while True:
            try:
                chunk = self._drive(lambda: self.tls.read(65536))
            except ssl.SSLZeroReturnError:
                return out
            if not chunk:
                return out
            out += chunk


def test_half_close_keeps_the_backend_stream_flowing(tmp_path, certs):
    tail = pattern_bytes(3 * 1000 * 1000, seed=3)
    seen = {}

    def answer_after_end(conn, peer):
        seen["request"] = recv_all(conn)  # to the client's close-notify
        conn.sendall(tail)
        conn.close()

    with Backend(serve=answer_after_end) as backend, \
            front(tmp_path, certs, backend.address) as ls:
        client = BioClient(ls.port)
        client.send(b"request")
        client.close_notify()
        got = client.read_to_end()
        client.sock.close()
        assert seen["request"] == b"request"
        assert got == tail
        ls.wait_log(PEER + r": closed$")


def test_local_backend_is_the_address_the_client_reached(tmp_path, certs):
    with Backend(host="127.0.0.2") as backend:
        ls = front(tmp_path, certs, "local:%d" % backend.port,
                   listen="0.0.0.0:%d" % free_port())
        with ls:
            with tls_connect(ls.port, host="127.0.0.2") as s:
                s.sendall(b"where am I")
                assert s.recv(100) == b"where am I"
            assert backend.peers and backend.peers[0][0] == "127.0.0.1"


@pytest.mark.parametrize("port_text", ["0", "70000", "", "12x"])
def test_unusable_local_port_ends_silently_after_the_handshake(
        tmp_path, certs, port_text):
    with front(tmp_path, certs, "local:" + port_text) as ls:
        with tls_connect(ls.port) as s:
            assert s.version() == "TLSv1.3"
            assert s.recv(100) == b""
        ls.wait_log(r"handshake \d+ ms$")
    messages = ls.messages()
    assert len(messages) == 3 and messages[2] == "stopping", messages


def test_refused_backend(tmp_path, certs):
    dead = free_port()
    with front(tmp_path, certs, "127.0.0.1:%d" % dead) as ls:
        with tls_connect(ls.port) as s:
            assert s.recv(100) == b""
        ls.wait_log(PEER + r": backend 127\.0\.0\.1:%d: Connection refused$"
                    % dead)


def test_connection_limit(tmp_path, certs):
    with Backend() as backend, \
            front(tmp_path, certs, backend.address,
                  max_connections="0") as ls:
        first = tls_connect(ls.port)
        first.sendall(b"one")
        assert first.recv(10) == b"one"
        with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
            with tls_connect(ls.port) as second:
                second.sendall(b"two")
                assert second.recv(10) == b""
                raise ConnectionError("refused")
        ls.wait_log(r"^connection limit 1 reached \u2014 refusing$")
        first.close()
        ls.wait_log(PEER + r": closed$")
        deadline = time.monotonic() + 30 * wait_factor()
        while True:  # the count is given back just after the closed line
            try:
                with tls_connect(ls.port) as third:
                    third.sendall(b"three")
                    if third.recv(10) == b"three":
                        break
            except (ssl.SSLError, ConnectionError):
                pass
            assert time.monotonic() < deadline, ls.text()


FLOOD = 3.0  # seconds of refused connects
GROWTH_BOUND = 64 * 1024  # log bytes a second one peer may cause
LEFT_OUT = re.compile(r"^127\.0\.0\.1: (\d+) similar lines left out, the last: "
                      r"connection limit 1 reached \u2014 refusing$")


def refusals(ls):
    """Refusing lines written, and those left out (counted in the summaries)."""
    written = len(ls.find(r"^connection limit 1 reached \u2014 refusing$"))
    counted = sum(int(m.group(1)) for m in map(LEFT_OUT.match, ls.messages()) if m)
    return written, counted


def test_a_peer_refused_at_the_limit_grows_the_log_a_few_lines_a_second(tmp_path, certs):
    """Each refused connect is a line, or counted in the line a second that says how many of
    that peer's were left out; the log grows by far less than 64 KiB a second."""
    with Backend() as backend, \
            front(tmp_path, certs, backend.address, max_connections="0") as ls:
        first = tls_connect(ls.port)
        first.sendall(b"one")
        assert first.recv(10) == b"one"
        size = os.path.getsize(ls.err_path)
        started = time.monotonic()
        connects = 0
        while time.monotonic() - started < FLOOD:
            with socket.create_connection(("127.0.0.1", ls.port)) as s:
                connects += 1
                assert s.recv(10) == b""  # closed at once
        seconds = time.monotonic() - started
        growth = (os.path.getsize(ls.err_path) - size) / seconds
        print("%d refused connects in %.2f s, the log grew %.0f bytes a second"
              % (connects, seconds, growth))
        assert growth < GROWTH_BOUND
        deadline = time.monotonic() + 30 * wait_factor()
        while sum(refusals(ls)) < connects:
            assert time.monotonic() < deadline, (connects, refusals(ls), ls.text()[-2000:])
            time.sleep(0.05)
        written, counted = refusals(ls)
        assert written + counted == connects and counted > 0
        first.close()


# A client gone in the middle of its handshake, as the TLS library sees it.
GONE = r": handshake(: connection closed| failed: .*unexpected eof while reading)$"


class PausedHandshake:
    """A real TLS client that sends the first bytes of its ClientHello and
    goes on with its handshake only when told to."""

    def __init__(self, port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(60 * wait_factor())
        self._step()
        hello = self.outgoing.read()
        self.sock.sendall(hello[:3])
        self.rest = hello[3:]

    def _step(self):
        try:
            self.tls.do_handshake()
            return True
        except ssl.SSLWantReadError:
            return False

    def finish(self):
        self.sock.sendall(self.rest)
        while True:
            data = self.sock.recv(65536)
            assert data, "closed during the handshake"
            self.incoming.write(data)
            done = self._step()
            self.sock.sendall(self.outgoing.read())
            if done:
                return

    def echo(self, data):
        self.tls.write(data)
        self.sock.sendall(self.outgoing.read())
        while True:
            try:
                return self.tls.read(100)
            except ssl.SSLWantReadError:
                self.incoming.write(self.sock.recv(65536))


def test_stalled_handshakes_hold_no_slot(tmp_path, certs):
    """More stalled handshakes than slots: each gives its slot back while it
    waits for its client, so a new client is served at once, and a stalled
    one that goes on later is served too, its handshake time counted from
    accept."""
    with Backend() as backend, front(tmp_path, certs, backend.address) as ls:
        stalled = [PausedHandshake(ls.port) for _ in range(12)]
        start = time.monotonic()
        with tls_connect(ls.port) as real:
            real.sendall(b"nine")
            assert real.recv(10) == b"nine"
        # Slots held by the stalled ones would keep it out until their 15 s
        # deadline.
        assert time.monotonic() - start < 10
        ls.wait_log(r"handshake \d+ ms$")
        time.sleep(1.0)
        late = stalled.pop()
        late.finish()
        assert late.echo(b"late") == b"late"
        ms = int(ls.wait_log(r"handshake (\d+) ms$", count=2)[1].rsplit(" ", 2)[1])
        assert ms >= 900  # its stalled second counts
        late.sock.close()
        for s in stalled:
            s.sock.close()
        ls.wait_log(PEER + GONE, count=11)


def test_handshake_timeout(tmp_path, certs):
    with Backend() as backend, front(tmp_path, certs, backend.address) as ls:
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", ls.port)) as silent:
            ls.wait_log(PEER + r": handshake timed out$", timeout=60)
            assert time.monotonic() - start >= 14.5
            silent.settimeout(30)
            assert silent.recv(10) == b""


@pytest.mark.skipif(not is_root() or not shutil.which("setpriv"),
                    reason="needs root and setpriv to drop capabilities")
def test_transparent_without_the_capability(tmp_path, certs):
    with Backend() as backend:
        # IP_TRANSPARENT is also granted by CAP_NET_RAW: drop both.
        ls = LinkSeal({"listen": "127.0.0.1:%d" % free_port(),
                       "backend": backend.address,
                       "cert": certs.path("server.pem")},
                      prefix=["setpriv", "--bounding-set=-net_admin,-net_raw",
                              "--inh-caps=-net_admin,-net_raw"],
                      workdir=str(tmp_path))
        with ls:
            port = int(ls.messages()[0].split(":")[2].split(" ")[0])
            for _ in range(2):
                with tls_connect(port) as s:
                    assert s.recv(10) == b""
            lines = ls.wait_log(r"^IP_TRANSPARENT: ", count=2)
            assert lines[0] == ("IP_TRANSPARENT: Operation not permitted "
                                "(need CAP_NET_ADMIN; set transparent = 0 "
                                "to disable)")
        assert not backend.peers
