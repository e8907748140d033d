"""Clients that ask for replies and never read them (or read them slowly), in rounds against one
daemon, and the daemon's resident memory while they are there and after they have left."""

import os
import socket
import threading
import time

import tlclient as tl

REMOVED = r"^Connection \d+ successfully removed "


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS for %d" % pid)


def large_echo(port, size):
    """One echo of `size` payload bytes, its reply read whole: the allocator sees a block that
    large come and go."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(tl.encode_frame(tl.echo(payload=bytes(size))))
        compressed, length = tl.FRAME_HEADER.unpack(_read(s, tl.FRAME_HEADER_SIZE))
        _read(s, compressed or length)


def _read(s, count):
    data = bytearray()
    while len(data) < count:
        chunk = s.recv(min(count - len(data), 1 << 20))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def _leave(daemon, clients, linger, removed_before):
    """The clients stay `linger` seconds and close; returns once the daemon has removed them."""
    time.sleep(linger)
    for client in clients:
        client.close()
    daemon.wait_count(REMOVED, removed_before + len(clients), timeout=300)


def flood_round(daemon, clients, hellos, receive_buffer=4096, linger=3.0):
    """`clients` connections that shrink their receive buffer, send `hellos` hellos each without
    reading any reply, stay `linger` seconds and close; returns once the daemon has removed all
    of them."""
    removed_before = daemon.count(REMOVED)
    frame = tl.encode_frame(tl.hello("unread")) * hellos
    socks = []
    for _ in range(clients):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(120)
        s.connect(("127.0.0.1", daemon.port))
        s.sendall(frame)
        socks.append(s)
    _leave(daemon, socks, linger, removed_before)


class PeakRss:
    """The daemon's highest RSS above `idle` while the block runs, sampled every 20 ms."""

    def __init__(self, pid, idle):
        self.pid, self.idle, self.peak = pid, idle, 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, rss_mib(self.pid) - self.idle)
            except (OSError, RuntimeError):
                return
            self._stop.wait(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def _said_hello(daemon, receive_buffer):
    """A client that said hello and read the reply; its connection uuid."""
    client = tl.Client("127.0.0.1", daemon.port, timeout=120, reader=False,
                       rcvbuf=receive_buffer)
    client.send(tl.hello("unread"))
    while True:
        message = client.read_message()
        if message.type == tl.MSG_HELLO_REPLY:
            return client, tl.HelloReply(message).connection_uuid


def forward_round(daemon, clients, body_bytes, receive_buffer=4096, linger=6.0):
    """`clients` connections that each send one forward to themselves whose body is
    `body_bytes` zeros in one LZ4 block, read nothing more, stay `linger` seconds and close;
    returns once the daemon has removed all of them."""
    removed_before = daemon.count(REMOVED)
    body = bytes(body_bytes)
    held = []
    for _ in range(clients):
        client, uuid = _said_hello(daemon, receive_buffer)
        client.send_bytes(tl.frame_lz4(tl.forward(uuid, body).encode()))
        held.append(client)
    _leave(daemon, held, linger, removed_before)


class SlowReaders:
    """`clients` connections that keep forwards to themselves coming, each answered with a
    message of one of `reply_sizes` bytes that does not compress, and read `rate` bytes a
    second each, on a thread of their own while the block runs; they close when it ends."""

    def __init__(self, daemon, clients, reply_sizes=(32700,), rate=2000):
        self.daemon, self.rate = daemon, rate
        noise = os.urandom(max(reply_sizes))
        self.held = []
        for i in range(clients):
            client, uuid = _said_hello(daemon, 4096)
            size = reply_sizes[i % len(reply_sizes)]
            body = noise[:size - tl.MESSAGE_HEADER_SIZE - 16]
            client.sock.setblocking(False)
            self.held.append((client.sock, tl.encode_frame(tl.forward(uuid, body)) * 4, [0]))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        tick = 0.1
        while not self._stop.is_set():
            began = time.monotonic()
            for sock, batch, sent in self.held:
                try:
                    sock.recv(int(self.rate * tick))
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    continue  # the server gave up on it
                try:
                    sent[0] += sock.send(batch[sent[0] % len(batch):])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    pass
            self._stop.wait(max(0.0, tick - (time.monotonic() - began)))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        for sock, _, _ in self.held:
            sock.close()


def slow_reader_round(daemon, clients, seconds=8.0):
    """SlowReaders of 32,700-byte replies for `seconds`; returns once the daemon has removed all
    of them."""
    removed_before = daemon.count(REMOVED)
    with SlowReaders(daemon, clients):
        time.sleep(seconds)
    daemon.wait_count(REMOVED, removed_before + clients, timeout=300)


def settled_rss_above(pid, idle, bound, patience=60.0):
    """RSS above `idle` once it is under `bound`, or after `patience` seconds: the allocator
    gives back what was freed a moment after the free (how soon is the benchmark's)."""
    deadline = time.monotonic() + patience
    above = rss_mib(pid) - idle
    while above >= bound and time.monotonic() < deadline:
        time.sleep(0.2)
        above = rss_mib(pid) - idle
    return above
