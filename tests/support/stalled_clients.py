"""Holds COUNT TCP connections to 127.0.0.1:PORT that each send the first 1 to
5 bytes of a TLS ClientHello and then nothing more, for SECONDS, opening a new
one each time the server closes one: clients that would keep a server's
handshakes stalled.

    stalled_clients.py PORT COUNT SECONDS

Prints "ready" once all COUNT are connected, and at the end "closed N": how
many the server closed on it."""

import socket
import ssl
import sys

from silent_clients import hold


def client_hello():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


HELLO = client_hello()


def connect(port, index):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(HELLO[:1 + index % 5])
    s.setblocking(False)
    return s


if __name__ == "__main__":
    hold(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), connect)
