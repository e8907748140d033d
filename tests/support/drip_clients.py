"""Holds COUNT TCP connections to 127.0.0.1:PORT for SECONDS that each feed a
server's TLS handshake a byte at a time: a record header announcing 16,384
bytes, then one byte every PAUSE seconds, opening a new one each time the
server closes one.

    drip_clients.py PORT COUNT SECONDS PAUSE [hello] [report]

With "hello" each first sends a whole ClientHello and reads what the server
answers, and the drip follows as its next record.

Prints "ready" once all COUNT are connected (with "hello": once each of them has
been answered or closed; one that reconnects drips at once, as a feeder does
that starts on its own answer rather than everyone's), and
at the end "closed N sent M": how many the server closed and how many bytes
were dripped; with "report" also "closed" each time the server closes one
after "ready" (for a reader that keeps reading)."""

import select
import socket
import sys
import time

from stalled_clients import HELLO

LONG_RECORD = bytes([0x16, 0x03, 0x03, 0x40, 0x00])


def drip(port, count, seconds, pause, hello_first, report):
    open_ = {}
    watch = select.poll()

    def connect():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            return None  # refused or reset at once: the next closing tries again
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall((HELLO if hello_first else b"") + LONG_RECORD)
        s.setblocking(False)
        open_[s.fileno()] = s
        watch.register(s, select.POLLIN)
        return s.fileno()

    for _ in range(count):
        connect()
    closed = sent = 0
    unanswered = set(open_) if hello_first else set()
    while unanswered:
        for fd, _ in watch.poll():
            unanswered.discard(fd)
            try:
                if open_[fd].recv(65536):
                    continue
            except OSError:
                pass
            watch.unregister(fd)
            open_.pop(fd).close()
            closed += 1
            connect()
    print("ready", flush=True)
    end = time.monotonic() + seconds
    next_byte = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if now >= next_byte:
            for s in list(open_.values()):
                try:
                    sent += s.send(b"\0")
                except OSError:
                    pass
            next_byte = max(next_byte + pause, time.monotonic())
        for fd, _ in watch.poll(max(0.0, next_byte - time.monotonic()) * 1000):
            s = open_[fd]
            try:
                if s.recv(65536):
                    continue  # the server's answer to the ClientHello
            except BlockingIOError:
                continue
            except OSError:
                pass
            watch.unregister(fd)
            del open_[fd]
            s.close()
            if report:
                print("closed", flush=True)
            closed += 1
            connect()
    print("closed %d sent %d" % (closed, sent), flush=True)
    for s in open_.values():
        s.close()


if __name__ == "__main__":
    drip(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]),
         "hello" in sys.argv[5:], "report" in sys.argv[5:])
