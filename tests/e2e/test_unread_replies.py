"""Memory of the real tlusbd after clients that ask for replies and never read them: what their
send queues held goes back to the system when they leave, round after round, whatever the
allocator saw before."""

import pytest

import unread_replies as ur
from tldaemon import Daemon, slow_factor

ROUNDS = 2
CLIENTS = 300
HELLOS = 1200  # a queue of replies just under 1 MiB each
BOUND_MIB = 32


# Only glibc's allocator is the daemon's own: a sanitizer's keeps what it likes.
@pytest.mark.skipif(slow_factor() > 1, reason="a sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("large_echo", [0, 31 << 20], ids=["nothing_first", "large_echo_first"])
def test_what_non_reading_clients_leave_goes_back_to_the_system(large_echo):
    with Daemon() as d:
        idle = ur.rss_mib(d.proc.pid)
        # One large block come and gone raises glibc's mmap and trim thresholds.
        if large_echo:
            ur.large_echo(d.port, large_echo)
        for round_ in range(1, ROUNDS + 1):
            ur.flood_round(d, CLIENTS, HELLOS)
            above = ur.rss_mib(d.proc.pid) - idle
            assert above < BOUND_MIB, "round %d left %.1f MiB above the idle daemon" % (round_,
                                                                                      above)
