"""Holds COUNT TCP connections to 127.0.0.1:PORT that each stall a server's
TLS handshake, for SECONDS, opening a new one each time the server closes one.

    stalled_clients.py PORT COUNT SECONDS [KIND [report]]

KIND "partial" (the default): each sends the first 1 to 5 bytes of a
ClientHello and then nothing more. KIND "answered": each sends a whole
ClientHello, reads what the server answers and then sends nothing more, so
every one costs the server a full first pass. KIND "answered-rsa": the same
with a TLS 1.2 ClientHello that offers RSA key exchange alone, whose first pass
costs the server no signature, so that they come back as fast as they are
closed.

Prints "ready" once all COUNT are connected, and at the end "closed N": how
many the server closed on it; with "report" also "closed" each time the
server closes one."""

import socket
import ssl
import sys

from silent_clients import hold


def client_hello(rsa_only=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    if rsa_only:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("AES128-GCM-SHA256:AES256-GCM-SHA384")
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


HELLO = client_hello()
RSA_HELLO = client_hello(rsa_only=True)


def opened_with(port, first_bytes):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(first_bytes)
    s.setblocking(False)
    return s


def connect_partial(port, index):
    return opened_with(port, HELLO[:1 + index % 5])


def connect_answered(port, index):
    return opened_with(port, HELLO)


def connect_answered_rsa(port, index):
    return opened_with(port, RSA_HELLO)


def read_answer(s):
    """True while the server only answers: the connection is kept."""
    try:
        return bool(s.recv(65536))
    except BlockingIOError:
        return True
    except OSError:
        return False


KINDS = {"partial": (connect_partial, None), "answered": (connect_answered, read_answer),
         "answered-rsa": (connect_answered_rsa, read_answer)}


if __name__ == "__main__":
    connect, readable = KINDS[sys.argv[4] if len(sys.argv) > 4 else "partial"]
    hold(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), connect, readable,
         report="report" in sys.argv[5:])
