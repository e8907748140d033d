"""Holds COUNT TCP connections to 127.0.0.1:PORT that never send a byte, for
SECONDS, opening a new one each time the server closes one: a client that
would keep a server's connection room full of silent peers.

    silent_clients.py PORT COUNT SECONDS

Prints "ready" once all COUNT are connected, and at the end "closed N": how
many the server closed on it."""

import select
import socket
import sys
import time


def connect(port, index=0):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setblocking(False)
    return s


def hold(port, count, seconds, connect, readable=None, report=False):
    """Keeps `count` connections made by connect(port, index) open for `seconds`, making a new
    one each time the server closes one; prints "ready" and "closed N" as the module says, and
    with `report` "closed" at once each time the server closes one (for a reader that keeps
    reading). `readable(sock)` reads what a readable connection holds and tells whether it is
    still open; without it, a connection that turns readable is taken as closed."""
    open_ = {}
    watch = select.poll()
    opened = 0
    for _ in range(count):
        s = connect(port, opened)
        opened += 1
        open_[s.fileno()] = s
        watch.register(s, select.POLLIN)
    print("ready", flush=True)
    closed = 0
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        for fd, _ in watch.poll(left * 1000):
            if readable and readable(open_[fd]):
                continue
            s = open_.pop(fd)
            watch.unregister(fd)
            s.close()
            closed += 1
            if report:
                print("closed", flush=True)
            try:
                s = connect(port, opened)
            except OSError:
                continue  # refused or reset at once: the next closing tries again
            opened += 1
            open_[s.fileno()] = s
            watch.register(s, select.POLLIN)
    print("closed %d" % closed, flush=True)
    for s in open_.values():
        s.close()


if __name__ == "__main__":
    hold(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), connect)
