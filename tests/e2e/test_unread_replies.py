"""Memory of the real tlusbd with clients that ask for replies and never read them, or read them
slowly: while they are there it stays within what all clients' receive buffers and send queues
may hold together (plus what each client costs), and what they held goes back to the system when
they leave, round after round, whatever the allocator saw before."""

import pytest

import unread_replies as ur
from tldaemon import Daemon, descriptors, slow_factor

ROUNDS = 2
BOUND_MIB = 32
# The receive buffers of every client together, and their send queues together.
RECEIVE_LIMIT_MIB = 256
SEND_LIMIT_MIB = 256
# Threads, buffers kept between messages and a fair share of the send queues, per client.
PER_CLIENT_MIB = 1


def hellos(clients, hellos_each):
    return lambda d: ur.flood_round(d, clients, hellos_each)


def forwards(clients, body_mib):
    return lambda d: ur.forward_round(d, clients, body_mib << 20)


def slow_readers(clients):
    return lambda d: ur.slow_reader_round(d, clients)


# Each: the clients of one round, a large echo first (which would raise glibc's mmap and trim
# thresholds) or not, and the round.
CASES = {
    "hellos": (300, 0, hellos(300, 1200)),  # queues of replies just under 1 MiB each
    "hellos_after_large_echo": (300, 31 << 20, hellos(300, 1200)),
    "forward_31_mib": (40, 0, forwards(40, 31)),
    "forward_8_mib": (100, 0, forwards(100, 8)),
    "forward_2_mib": (100, 0, forwards(100, 2)),
    "slow_readers": (300, 0, slow_readers(300)),
}


# Only the daemon's own allocator gives memory back so: a sanitizer's keeps what it likes.
@pytest.mark.skipif(slow_factor() > 1, reason="a sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("case", CASES)
def test_what_clients_leave_unread_is_bounded_and_goes_back_to_the_system(case):
    clients, large_echo, round_ = CASES[case]
    peak_bound = RECEIVE_LIMIT_MIB + SEND_LIMIT_MIB + clients * PER_CLIENT_MIB
    with descriptors(clients + 64), Daemon() as d:
        idle = ur.rss_mib(d.proc.pid)
        if large_echo:
            ur.large_echo(d.port, large_echo)
        for n in range(1, ROUNDS + 1):
            with ur.PeakRss(d.proc.pid, idle) as peak:
                round_(d)
            assert peak.peak < peak_bound, "round %d rose %.1f MiB above the idle daemon" % (
                n, peak.peak)
            above = ur.settled_rss_above(d.proc.pid, idle, BOUND_MIB)
            assert above < BOUND_MIB, "round %d left %.1f MiB above the idle daemon" % (n, above)
