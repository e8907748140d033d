"""Clients that ask for replies and never read them, in rounds against one daemon, and the
daemon's resident memory after each round's clients have left."""

import os
import socket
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
    time.sleep(linger)
    for s in socks:
        s.close()
    daemon.wait_count(REMOVED, removed_before + clients, timeout=300)
