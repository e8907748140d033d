"""Gives the calling test process a network namespace of its own, its loopback up: the
addresses, ports and multicast traffic of what it runs cannot meet those of another run on
the machine."""

import ctypes
import os
import subprocess

CLONE_NEWNET = 0x40000000


def enter_private_network():
    import pytest
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        pytest.skip("unshare(CLONE_NEWNET) failed: %s" % os.strerror(ctypes.get_errno()))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, capture_output=True)
