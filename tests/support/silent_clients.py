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


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setblocking(False)
    return s


def main(port, count, seconds):
    open_ = {}
    watch = select.poll()
    for _ in range(count):
        s = connect(port)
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
            s = open_.pop(fd)
            watch.unregister(fd)
            s.close()
            closed += 1
            s = connect(port)
            open_[s.fileno()] = s
            watch.register(s, select.POLLIN)
    print("closed %d" % closed, flush=True)
    for s in open_.values():
        s.close()


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]))
