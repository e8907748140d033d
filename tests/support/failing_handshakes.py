"""Peers that make a TLS server's handshakes fail as fast as they can: PEERS at
a time connect to 127.0.0.1:PORT, each failing its handshake and connecting
again at once, for SECONDS.

KIND "garbage": each sends five bytes that are no TLS record ("GET /") and
waits until the server closes. KIND "reset": each sends a whole ClientHello,
reads the start of the server's answer and resets the connection. KIND "cut":
each sends part of a ClientHello and resets the connection at once, costing
the server no more than a read.

`flood` returns how many connections were made and how many of them the
server is known to have taken into a handshake: those it closed ("garbage"),
or answered before the reset ("reset"); of "cut" none is known."""

import socket
import struct
import threading
import time

from stalled_clients import HELLO

GARBAGE = b"GET /"
KINDS = ("garbage", "reset", "cut")


def garbage(s):
    s.sendall(GARBAGE)
    try:
        while s.recv(4096):
            pass
    except ConnectionResetError:
        pass
    return True


def reset_on_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def reset(s):
    s.sendall(HELLO)
    answered = bool(s.recv(4096))
    reset_on_close(s)
    return answered


def cut(s):
    s.sendall(HELLO[:40])
    reset_on_close(s)
    return False


def flood(port, peers, seconds, kind):
    fail = {"garbage": garbage, "reset": reset, "cut": cut}[kind]
    end = time.monotonic() + seconds
    counts = [[0, 0] for _ in range(peers)]

    def peer(count):
        while time.monotonic() < end:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
            except OSError:
                time.sleep(0.01)  # out of ports, say: let the others go on
                continue
            count[0] += 1
            try:
                count[1] += fail(s)
            except OSError:
                pass
            finally:
                s.close()

    threads = [threading.Thread(target=peer, args=(c,)) for c in counts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(c[0] for c in counts), sum(c[1] for c in counts)
