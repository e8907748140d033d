"""The listeners of the real tlusbd under load: silent sockets that hold the
TLS listener, TLS clients that stop reading, and a burst of a thousand
connects. A well-behaved client is served within its bound all the while."""

import asyncio
import resource
import selectors
import socket
import ssl
import tempfile
import threading
import time

import pytest

import tlclient as tl
from tldaemon import Daemon, descriptors, slow_factor, wait_until
from tls_certs import Certificates

SLOW = slow_factor()
WAIT = 30.0 * SLOW
TAGS = (1, 2, 3, 4, 5)
WAITING = 1024  # TLS connections that may wait for their first bytes at once


@pytest.fixture(scope="module")
def certs():
    with tempfile.TemporaryDirectory(prefix="tlusbd-certs-") as d:
        yield Certificates(d)


def tls_config(certs, **extra):
    config = {"SSLCert": certs.server_pem, "SSLPort": "0"}
    config.update(extra)
    return config


def context(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(certs.ca)
    return ctx


def next_of(client, type_):
    while True:
        msg = client.read_message()
        if msg.type == type_:
            return msg


def served_tls_client(daemon, ctx):
    """Seconds for a fresh TLS client's handshake, hello and echo."""
    began = time.monotonic()
    c = tl.Client("127.0.0.1", daemon.port, timeout=WAIT, reader=False,
                  wrap=ctx.wrap_socket)
    try:
        c.send(tl.hello("served"))
        next_of(c, tl.MSG_HELLO_REPLY)
        c.send(tl.echo(TAGS))
        assert next_of(c, tl.MSG_ECHO_REPLY).tags == TAGS
        return time.monotonic() - began
    finally:
        c.close()


class SilentHolders:
    """`count` TCP connections to the TLS port that never send a byte; with
    `reconnect` each one the server drops is opened again at once. Runs on a
    thread of its own until stopped; counts the connections dropped."""

    def __init__(self, port, count, reconnect):
        self.port, self.count, self.reconnect = port, count, reconnect
        self.dropped = 0
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        for _ in range(count):
            self._open()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        self.selector.register(s, selectors.EVENT_READ)

    def _run(self):
        while not self.stopping.is_set():
            for key, _ in self.selector.select(0.2):
                s = key.fileobj
                try:
                    if s.recv(64):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.selector.unregister(s)
                s.close()
                self.dropped += 1
                if self.reconnect and not self.stopping.is_set():
                    self._open()

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


@pytest.mark.parametrize("holders,reconnect,seconds", [
    (200, True, 30),   # each silent socket is closed at its deadline and back at once
    (WAITING + 100, False, 12),  # past the waiting bound: the oldest are closed for room
])
def test_silent_sockets_do_not_hold_up_tls_clients(certs, holders, reconnect,
                                                   seconds):
    with descriptors(holders + 100), Daemon(tls_config(certs)) as d:
        ctx = context(certs)
        since = d.mark()
        silent = SilentHolders(d.port, holders, reconnect)
        try:
            if not reconnect:
                # the extra ones go at once, long before the deadline of the rest
                extra = holders - WAITING
                wait_until(lambda: silent.dropped >= extra, 5.0 * SLOW, "the oldest closed")
                time.sleep(0.2)
                assert silent.dropped == extra
            times = []
            ends = time.monotonic() + seconds
            while time.monotonic() < ends:
                times.append(served_tls_client(d, ctx))
                time.sleep(0.25)
            dropped = silent.dropped
        finally:
            silent.stop()
        worst = max(times)
        # Held up by the silent sockets, a client would wait for their 10 s deadline; half of
        # it leaves room for a loaded machine.
        assert worst < 5.0, "a TLS client waited %.2f s (median %.2f s)" % (
            worst, sorted(times)[len(times) // 2])
        # the silent sockets were given up at their deadline meanwhile
        assert dropped >= holders
        dropping = d.find(r"^Warning, more than %d SSL connections are waiting for their peer; "
                          r"closing the oldest to make room$" % WAITING, since=since)
        assert len(dropping) == (0 if reconnect else 1)


class Flooder(threading.Thread):
    """A TLS client that sends hello requests as fast as the server takes
    them and never reads a byte."""

    def __init__(self, port, ctx):
        super().__init__(daemon=True)
        sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock = ctx.wrap_socket(sock)
        self.sock.settimeout(0.5)
        self.stopping = threading.Event()
        self.start()

    def run(self):
        frame = tl.encode_frame(tl.hello("flood")) * 16
        while not self.stopping.is_set():
            try:
                self.sock.sendall(frame)
            except (socket.timeout, ssl.SSLWantWriteError):
                continue
            except OSError:
                return

    def stop(self):
        self.stopping.set()
        self.join()
        self.sock.close()


def test_tls_clients_that_never_read_do_not_stall_others(certs):
    with Daemon(tls_config(certs)) as d:
        ctx = context(certs)
        since = d.mark()
        good = tl.Client("127.0.0.1", d.port, timeout=WAIT, reader=False,
                         wrap=ctx.wrap_socket)
        good.send(tl.hello("good"))
        next_of(good, tl.MSG_HELLO_REPLY)
        flooders = []
        for _ in range(20):
            flooders.append(Flooder(d.port, ctx))
            # Twenty handshakes one after another can outlast the idle timeout under load.
            good.send(tl.keepalive())
        try:
            worst = 0.0
            removed = []
            # Until the daemon has given every flooder up and removed it, and a little past.
            ends = time.monotonic() + 4 * WAIT
            while time.monotonic() < ends:
                began = time.monotonic()
                good.send(tl.echo(TAGS))
                assert next_of(good, tl.MSG_ECHO_REPLY).tags == TAGS
                worst = max(worst, time.monotonic() - began)
                time.sleep(0.05)
                if len(removed) < len(flooders):
                    removed = d.find(r"^Connection \d+ successfully removed \(reason:timeout\)$",
                                     since=since)
                    if len(removed) == len(flooders):
                        ends = min(ends, time.monotonic() + 2.0)
            assert len(removed) == len(flooders), removed
        finally:
            for f in flooders:
                f.stop()
            good.close()
        # Stalled by the flooders, an echo would wait for their 5 s send timeout.
        assert worst < 2.5, "an echo waited %.2f s" % worst


async def hello_after_connect(port, began):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(tl.encode_frame(tl.hello("burst")))
        while True:
            header = await reader.readexactly(tl.FRAME_HEADER_SIZE)
            comp, size = tl.FRAME_HEADER.unpack(header)
            body = await reader.readexactly(comp or size)
            msg = tl.Message.decode(tl.lz4_decompress(body, size) if comp else body)
            if msg.type == tl.MSG_HELLO_REPLY:
                return time.monotonic() - began, writer
    except BaseException:
        writer.close()
        raise


async def burst(port, count, bound):
    began = time.monotonic()
    tasks = [asyncio.ensure_future(hello_after_connect(port, began))
             for _ in range(count)]
    done, pending = await asyncio.wait(tasks, timeout=bound)
    for t in pending:
        t.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    results = [t.result() for t in done if not t.exception()]
    failures = [t.exception() for t in done if t.exception()]
    for _, writer in results:
        writer.close()
    return [took for took, _ in results], failures


def test_a_thousand_simultaneous_connects_are_all_answered():
    clients = 1000
    # Every connect is answered: a fault leaves some unanswered for good. The burst's time is
    # the daemon starting three threads a client, 5 s for the thousand on a quiet machine and
    # a few times that when other builds share it, so the bound leaves room for that.
    bound = 60.0 * SLOW
    config = {"PingInterval": "600", "PingTimeout": "600"}
    # Started with the common default limit: the daemon must make room for a thousand clients.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 1024), hard))
    try:
        d = Daemon(config)
        d.start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        with descriptors(clients + 100):
            took, failures = asyncio.run(burst(d.port, clients, bound))
        assert not failures, failures[:3]
        assert len(took) == clients, "%d of %d answered within %.0f s" % (
            len(took), clients, bound)
        assert not d.find(r"accepting a new socket")
        d.stop()
    finally:
        d.kill()
        d.cleanup()
