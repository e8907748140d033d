"""Bare TCP connections to the daemon, for tests that need many clients or abrupt ends
without the protocol client's threads."""

import socket
import struct

from tldaemon import slow_factor


def raw_connect(port, timeout=None):
    s = socket.create_connection(("127.0.0.1", port),
                                 timeout=timeout if timeout is not None else 30.0 * slow_factor())
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def reset_close(s):
    """Closes with a reset (SO_LINGER 0) instead of an orderly end."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
